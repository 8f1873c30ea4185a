/*
 * Tests an item that asks the shell namespace for its display name, icons, size, path,
 * modification time and type name only when first asked. A counting namespace wraps the fixture's
 * one, counts each call made into it and gives its own file-type descriptions, so a test can check
 * that each kind of query reaches the namespace once and that a copy reuses what was already
 * loaded. The other tests cover sizes and type names by extension, a missing file, a path with a
 * lower-case drive letter, the computer root and an item built from an id.
 */
#include "brivane_configuration/model/shell_item.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/clock.h"
#include "selection_fixture.h"

namespace zarn {
namespace {

// Counts what the item asks of the namespace; file types are its own.
class CountingShell : public platform::ForwardingShellNamespace {
 public:
  using ForwardingShellNamespace::ForwardingShellNamespace;
  std::optional<platform::ShellItemId> ParseName(const std::string& name) override {
    ++parses;
    return ForwardingShellNamespace::ParseName(name);
  }
  std::optional<platform::ShellItemInfo> GetInfo(const platform::ShellItemId& item) override {
    ++infos;
    return ForwardingShellNamespace::GetInfo(item);
  }
  std::optional<platform::ShellItemStatus> GetStatus(const std::string& path) override {
    ++statuses;
    return ForwardingShellNamespace::GetStatus(path);
  }
  std::optional<std::string> FileTypeDescription(const std::string& extension) override {
    ++types;
    if (extension == "txt" || extension == "TXT") return "Text Document";
    // An empty description, as for raw.bare below, makes the item fall back to the upper-cased
    // extension followed by "File".
    if (extension == "bare") return "";
    return std::nullopt;
  }
  int parses = 0, infos = 0, statuses = 0, types = 0;
};

class ShellItemTest : public testing::SelectionTest {
 protected:
  CountingShell counting_{shell_};
  // Declared after counting_, so the wrapper exists before items are pointed at it.
  platform::ScopedShellNamespaceOverride use_counting_{counting_};
};

TEST_F(ShellItemTest, EveryFieldIsLoadedOnceOnFirstRequest) {
  std::string path = MakeFile("top/notes.txt", 1);
  ShellItem item(path);
  // Building an item makes no namespace call; loading waits for the first getter.
  EXPECT_EQ(counting_.parses + counting_.infos + counting_.statuses + counting_.types, 0);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(item.GetDisplayName(), "notes.txt");
    EXPECT_EQ(item.GetIcon(), platform::ShellIcon::kFile);
    EXPECT_EQ(item.GetOpenIcon(), platform::ShellIcon::kFile);
    EXPECT_EQ(item.GetSize(), 1);
    EXPECT_EQ(item.GetFileSystemPath(), path);
    EXPECT_EQ(item.GetTypeName(), "Text Document");
  }
  // The copy is made after loading, so its getters add nothing to the counts checked below.
  ShellItem copy = item;
  EXPECT_EQ(copy.GetTypeName(), "Text Document");
  // The modification time was never asked for in the loop, yet it costs no extra call.
  EXPECT_EQ(copy.GetModificationTime(), item.GetModificationTime());
  EXPECT_EQ(counting_.parses, 1);
  EXPECT_EQ(counting_.infos, 1);
  EXPECT_EQ(counting_.statuses, 1);
  EXPECT_EQ(counting_.types, 1);
}

TEST_F(ShellItemTest, SizesTimesAndTypeNames) {
  platform::FakeClock clock;
  platform::ScopedClockOverride use(clock);
  struct Case {
    std::string relative;
    int64_t size;
    std::string type;
  };
  const Case cases[] = {
      {"top/one.TXT", 1, "Text Document"},
      {"top/empty.txt", 0, "Text Document"},
      {"top/raw.bare", 5, "BARE File"},  // a type without a description
      {"top/x.unknown", 2, "File"},
      {"top/README", 3, "File"},
      {"top/.profile", 4, "File"},  // the dot begins the name: no extension
      {"top/dir.d/plain", 6, "File"},
  };
  for (const Case& c : cases) {
    ShellItem item(MakeFile(c.relative, c.size));
    EXPECT_EQ(item.GetSize(), c.size) << c.relative;
    EXPECT_EQ(item.GetTypeName(), c.type) << c.relative;
    // An existing file gives its own time in Unix milliseconds, not the fake clock's.
    EXPECT_GT(item.GetModificationTime(), 1'500'000'000'000) << c.relative;
    EXPECT_NE(item.GetModificationTime(), clock.NowUnixMs()) << c.relative;
  }
  ShellItem missing(Path("top/missing.txt"));
  EXPECT_EQ(missing.GetSize(), 0);
  // With no status to read, the time falls back to the clock's now.
  EXPECT_EQ(missing.GetModificationTime(), clock.NowUnixMs());
  EXPECT_EQ(missing.GetDisplayName(), "");
  EXPECT_EQ(missing.GetFileSystemPath(), "");
  EXPECT_EQ(missing.GetTypeName(), "File");
}

TEST_F(ShellItemTest, PathsComeBackInLongFormAndTheRootHasNone) {
  std::string path = MakeFile("top/Report.doc", 1);
  // Lower-casing the drive letter still gives back the path as created.
  std::string lower = "c" + path.substr(1);
  EXPECT_EQ(ShellItem(lower).GetFileSystemPath(), path);

  ShellItem root(std::string(platform::kMyComputerName));
  EXPECT_EQ(root.GetFileSystemPath(), "");
  EXPECT_EQ(root.GetDisplayName(), "My Computer");
  EXPECT_EQ(root.GetIcon(), platform::ShellIcon::kComputer);
  EXPECT_EQ(root.GetSize(), 0);

  std::filesystem::create_directories(data_.root().Under("top/sub"));
  // Built from an id, the item has no path of its own but still finds its file-system path.
  ShellItem folder(platform::ShellItemId{Path("top/sub")});
  EXPECT_EQ(folder.path(), "");
  EXPECT_EQ(folder.GetFileSystemPath(), Path("top/sub"));
  EXPECT_EQ(folder.GetDisplayName(), "sub");
  EXPECT_EQ(folder.GetIcon(), platform::ShellIcon::kFolder);
  EXPECT_EQ(folder.GetOpenIcon(), platform::ShellIcon::kFolderOpen);
}

}  // namespace
}  // namespace zarn
