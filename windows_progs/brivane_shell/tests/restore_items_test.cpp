/*
 * These tests check how a selection turns into restore items: which manifest files it covers,
 * which version stands at the chosen time, where each item is written, and which free name it gets
 * when its target exists. Manifests come from the shared test helpers. Targets flattens built
 * items into records that compare whole, and Existing turns a fixed set of paths into the
 * existence test the builder asks about each target.
 */
#include "brivane_shell/restore_items.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "test_manifests.h"

namespace zarn {
namespace {

using testing::CachedFrom;
using testing::FileBlock;
using testing::ManifestText;
using testing::Version;

// Mirrors the four item getters. The defaulted == lets a whole vector of expected targets be
// compared in one EXPECT_EQ.
struct Target {
  std::string manifest_path, target;
  int64_t timestamp;
  bool overwrite;
  bool operator==(const Target&) const = default;
};

std::vector<Target> Targets(const RestoreItemArray& items) {
  std::vector<Target> out;
  for (const RestoreItem& i : items) {
    out.push_back({i.GetManifestPath(), i.GetTargetPath(), i.GetTimestamp(), i.GetOverwrite()});
  }
  return out;
}

ExistsTest Existing(std::set<std::string> paths) {
  return [paths = std::move(paths)](const std::string& p) { return paths.count(p) != 0; };
}

TEST(CommonParentFolder, SharesWholeComponents) {
  // A single folder comes back as itself. Data and Database share only "C:\", because partial
  // component names never match.
  EXPECT_EQ(CommonParentFolder({"C:\\Data\\Proj\\"}), "C:\\Data\\Proj\\");
  EXPECT_EQ(CommonParentFolder({"C:\\Data\\a.txt", "C:\\Data\\b.txt"}), "C:\\Data\\");
  EXPECT_EQ(CommonParentFolder({"C:\\Data\\a.txt", "C:\\Database\\b.txt"}), "C:\\");
  EXPECT_EQ(CommonParentFolder({"C:\\Data\\x\\a", "C:\\Data\\x\\b", "C:\\Data\\y"}), "C:\\Data\\");
}

// Copy To takes the items from the folder that holds them: a folder lands as itself.
TEST(CopyToBase, TheFolderHoldingTheItems) {
  struct Case {
    std::vector<std::string> selection;
    const char* base;
  } cases[] = {
      {{"C:\\home\\u\\odd\\"}, "C:\\home\\u\\"},
      {{"C:\\home\\u\\a.txt"}, "C:\\home\\u\\"},
      {{"C:\\home\\u\\a.txt", "C:\\home\\u\\odd\\"}, "C:\\home\\u\\"},
      {{"C:\\home\\u\\odd\\", "C:\\home\\v\\even\\"}, "C:\\home\\"},
      {{"C:\\"}, "C:\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(CopyToBase(c.selection), c.base) << c.selection.front();

  // Copied into a folder, the folder comes back as itself below it.
  ManifestRef m = CachedFrom(ManifestText({FileBlock("C:\\u\\odd\\a.txt", {Version(100, 1)}),
                                           FileBlock("C:\\u\\odd\\s\\b.txt", {Version(100, 1)})}));
  const std::vector<std::string> odd = {"C:\\u\\odd\\"};
  RestoreItemArray items =
      BuildRestoreItems(*m, odd, 100, CopyToBase(odd), "C:\\u\\Templates\\", false, Existing({}));
  EXPECT_EQ(Targets(items),
            (std::vector<Target>{{"C:\\u\\odd\\a.txt", "C:\\u\\Templates\\odd\\a.txt", 100, false},
                                 {"C:\\u\\odd\\s\\b.txt", "C:\\u\\Templates\\odd\\s\\b.txt", 100,
                                  false}}));
  // The question comes only when something would be replaced: the chosen folder itself, or a
  // folder of the same name, replaces nothing.
  struct Replace {
    std::set<std::string> existing;
    bool replaces;
  } replaces[] = {
      {{}, false},
      {{"C:\\u\\Templates", "C:\\u\\Templates\\", "C:\\u\\Templates\\odd"}, false},
      {{"C:\\u\\Templates\\odd\\s\\b.txt"}, true},
  };
  for (const Replace& r : replaces) {
    // Only an item's own target path can be replaced. Existing folders, with or without a trailing
    // backslash, are never item targets.
    EXPECT_EQ(WouldReplaceAny(items, Existing(r.existing)), r.replaces) << r.existing.size();
  }
}

// A folder's versions list offers the backup runs in which something of it was there.
TEST(BackupTimesSelectionExisted, RunsWhileSomethingWasThere) {
  // a.txt backed up at 200, deleted at 400, back at 500; b.txt from 300 on, twice at 300 with
  // the later a deletion; c.txt outside the folder at 100.
  ManifestRef m = CachedFrom(ManifestText(
      {FileBlock("C:\\d\\a.txt", {Version(200, 1), Version(400, -1), Version(500, 1)}),
       FileBlock("C:\\d\\sub\\b.txt", {Version(300, 1), Version(300, -1), Version(600, 1)}),
       FileBlock("C:\\e\\c.txt", {Version(100, 1)}),
       FileBlock("simple.map", {Version(100, 1), Version(200, 1), Version(300, 1), Version(350, 1),
                                Version(400, 1), Version(500, 1), Version(600, 1)})}));
  // The versions of simple.map stand in for the list of backup runs, 100 through 600.
  const FileVersionArray& runs = m->GetFile("simple.map")->GetVersions();
  struct Case {
    std::vector<std::string> selection;
    std::unordered_set<uint32_t> offered;
  } cases[] = {
      {{"C:\\d\\"}, {200, 300, 350, 500, 600}},
      {{"C:\\d\\sub\\"}, {600}},
      {{"C:\\d\\a.txt", "C:\\e\\c.txt"}, {100, 200, 300, 350, 400, 500, 600}},
      {{"C:\\nothing\\"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupTimesSelectionExisted(*m, c.selection, runs), c.offered) << c.selection.front();
  }
}

TEST(BuildRestoreItems, TheVersionStandingAtTheChosenTime) {
  // Versions at 100, a deletion at 200, 300. A time after the deletion gives the last version
  // before it.
  ManifestRef m = CachedFrom(ManifestText(
      {FileBlock("C:\\d\\f.txt", {Version(100, 10), Version(200, -1), Version(300, 30)})}));
  const auto exists = Existing({});
  struct Case {
    int64_t chosen;
    int64_t expected;  // 0: left out
  } cases[] = {{300, 300}, {250, 100}, {200, 100}, {150, 100}, {100, 100}, {50, 0}};
  for (const Case& c : cases) {
    RestoreItemArray items = BuildRestoreItems(*m, {"C:\\d\\f.txt"}, c.chosen, "", "", true, exists);
    if (c.expected == 0) {
      EXPECT_TRUE(items.empty()) << c.chosen;
    } else {
      ASSERT_EQ(items.size(), 1u) << c.chosen;
      EXPECT_EQ(items[0].GetTimestamp(), c.expected);
      EXPECT_EQ(items[0].GetFileSize(), c.expected / 10);
    }
  }
}

TEST(BuildRestoreItems, FoldersAndFilesMatchByWholeComponents) {
  ManifestRef m = CachedFrom(ManifestText({FileBlock("C:\\Data\\a.txt", {Version(100, 1)}),
                                           FileBlock("C:\\Data\\a.txt.bak", {Version(100, 1)}),
                                           FileBlock("C:\\Data\\sub\\b.txt", {Version(100, 1)}),
                                           FileBlock("C:\\Database\\c.txt", {Version(100, 1)})}));
  const auto exists = Existing({});
  EXPECT_EQ(Targets(BuildRestoreItems(*m, {"C:\\Data\\a.txt"}, 100, "", "", true, exists)),
            (std::vector<Target>{{"C:\\Data\\a.txt", "C:\\Data\\a.txt", 100, true}}));
  RestoreItemArray folder = BuildRestoreItems(*m, {"C:\\Data\\"}, 100, "", "", true, exists);
  std::vector<std::string> paths;
  for (const RestoreItem& i : folder) paths.push_back(i.GetManifestPath());
  EXPECT_EQ(paths, (std::vector<std::string>{"C:\\Data\\a.txt", "C:\\Data\\a.txt.bak",
                                             "C:\\Data\\sub\\b.txt"}));
  // HasFolder matches whole components with or without the trailing backslash, and a file's own
  // path is not a folder.
  EXPECT_FALSE(m->HasFolder("C:\\Dat"));
  EXPECT_TRUE(m->HasFolder("C:\\Data"));
  EXPECT_TRUE(m->HasFolder("C:\\Data\\"));
  EXPECT_TRUE(m->HasFolder("C:\\"));
  EXPECT_FALSE(m->HasFolder("C:\\Data\\a.txt"));
}

TEST(BuildRestoreItems, ExistingFilesGetTheEnginesFreeNames) {
  ManifestRef m = CachedFrom(ManifestText({FileBlock("C:\\D\\Proj\\a.txt", {Version(100, 1)}),
                                           FileBlock("C:\\D\\Proj\\README", {Version(100, 1)}),
                                           FileBlock("C:\\D\\Proj\\sub\\b.txt", {Version(100, 1)}),
                                           FileBlock("C:\\D\\Proj\\new.txt", {Version(100, 1)})}));
  // a (1) .txt is taken too, so a.txt becomes a (2) .txt. README has no extension and gets " (1)"
  // appended. Both sub and sub\b.txt exist, so b.txt goes under sub (1). Items come in byte order,
  // so README sorts before a.txt.
  const auto exists = Existing({"C:\\D\\Proj\\a.txt", "C:\\D\\Proj\\a (1) .txt",
                                "C:\\D\\Proj\\README", "C:\\D\\Proj\\sub\\b.txt",
                                "C:\\D\\Proj\\sub"});
  // Restore in place, keeping the current files.
  EXPECT_EQ(Targets(BuildRestoreItems(*m, {"C:\\D\\Proj\\"}, 100, "C:\\D\\Proj\\", "", false,
                                      exists)),
            (std::vector<Target>{{"C:\\D\\Proj\\README", "C:\\D\\Proj\\README (1)", 100, false},
                                 {"C:\\D\\Proj\\a.txt", "C:\\D\\Proj\\a (2) .txt", 100, false},
                                 {"C:\\D\\Proj\\new.txt", "C:\\D\\Proj\\new.txt", 100, false},
                                 {"C:\\D\\Proj\\sub\\b.txt", "C:\\D\\Proj\\sub (1)\\b.txt", 100,
                                  false}}));
  // One file in place without overwriting: the engine names it.
  EXPECT_EQ(Targets(BuildRestoreItems(*m, {"C:\\D\\Proj\\a.txt"}, 100, "", "", false, exists)),
            (std::vector<Target>{{"C:\\D\\Proj\\a.txt", "C:\\D\\Proj\\a.txt", 100, false}}));
  // Copy to another folder: below it by the same relative paths, renamed where taken there.
  EXPECT_EQ(Targets(BuildRestoreItems(*m, {"C:\\D\\Proj\\sub\\"}, 100, "C:\\D\\Proj\\sub\\",
                                      "C:\\D\\Proj\\", false, exists)),
            (std::vector<Target>{{"C:\\D\\Proj\\sub\\b.txt", "C:\\D\\Proj\\b.txt", 100, false}}));
  // Copy one file under a name of its own.
  EXPECT_EQ(Targets(BuildRestoreItems(*m, {"C:\\D\\Proj\\a.txt"}, 100, "C:\\D\\Proj\\a.txt",
                                      "C:\\Out\\copy.txt", true, exists)),
            (std::vector<Target>{{"C:\\D\\Proj\\a.txt", "C:\\Out\\copy.txt", 100, true}}));
}

TEST(BuildRestoreItems, ItemsCarryTheVersionsMetadata) {
  // The version line carries a size past 32 bits and a separate creation time. Its last field "41"
  // comes back as the octal value 041 in the item's attributes.
  ManifestRef m = CachedFrom(ManifestText(
      {FileBlock("C:\\big.bin", {"1700000000:1690000000:1680000000:6000000000:-1:" +
                                 std::string(40, 'c') + ":6000000000:41"})}));
  RestoreItemArray items = BuildRestoreItems(*m, {"C:\\big.bin"}, 1700000000, "", "", true,
                                             Existing({}));
  ASSERT_EQ(items.size(), 1u);
  // 6000000000 exceeds 32 bits, so the size must be carried whole.
  EXPECT_EQ(items[0].GetFileSize(), 6000000000);
  EXPECT_EQ(items[0].GetCreationTime(), 1680000000);
  EXPECT_EQ(items[0].GetTimestamp(), 1700000000);
  EXPECT_EQ(items[0].GetAttributes(), 041u);
}

}  // namespace
}  // namespace zarn
