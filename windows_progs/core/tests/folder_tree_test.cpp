#include "core/folder_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

#include "core/worker_thread.h"
#include "platform/file_system.h"
#include "support/path_set_of.h"

namespace zarn {
namespace {

using platform::DirEntry;
using platform::EntryKind;

// Folders as listed by the file system; a folder not described cannot be listed.
class FakeFolders : public platform::ForwardingFileSystem {
 public:
  FakeFolders() : ForwardingFileSystem(platform::PosixFileSystem()) {}
  void Add(const std::string& folder, std::vector<DirEntry> entries) { folders_[folder] = entries; }
  int ListFolder(const std::string& path, std::vector<DirEntry>* entries) override {
    std::string key = path;
    if (key.size() > 3 && key.back() == '\\') key.pop_back();
    ++listings_[key];
    auto it = folders_.find(key);
    if (it == folders_.end()) return ENOENT;
    *entries = it->second;
    return 0;
  }
  int listings(const std::string& folder) { return listings_[folder]; }

 private:
  std::map<std::string, std::vector<DirEntry>> folders_;
  std::map<std::string, int> listings_;
};

DirEntry Dir(const char* name) { return {name, EntryKind::kFolder}; }
DirEntry File(const char* name) { return {name, EntryKind::kFile}; }

class FolderTreeTest : public ::testing::Test {
 protected:
  FolderTreeTest() {
    fs_.Add("C:\\", {Dir("data"), Dir("etc"), File("swap")});
    fs_.Add("C:\\data", {Dir("a"), Dir("b")});
    fs_.Add("C:\\data\\a", {File("1"), File("2")});
    fs_.Add("C:\\empty", {});
  }
  FakeFolders fs_;
  platform::ScopedFileSystemOverride use_{fs_};
};

FolderState S(int value) { return static_cast<FolderState>(value); }

TEST(FolderStateTest, PathsWithoutNodeInheritFromTheNearestNode) {
  const int inherited[9] = {8, 7, 8, 7, 4, 7, 6, 7, 8};
  for (int state = 0; state <= 8; ++state) {
    FolderNode node("x", "C:", S(state), false);
    EXPECT_EQ(GetPathState(node, "below\\deeper"), inherited[state]) << state;
    EXPECT_EQ(GetPathState(node, ""), state);
  }
}

// RecomputeNodeState with the folder's entry count given and children in the listed states.
struct RecomputeCase {
  int stored;
  std::vector<int> children;
  int entries;
  int expected;
};

int Recompute(const RecomputeCase& c) {
  FolderNode node("f", "C:", S(c.stored), false);
  node.entry_count = c.entries;
  int i = 0;
  for (int child : c.children) {
    std::string name = "c" + std::to_string(i++);
    node.children.Insert(std::make_unique<FolderNode>(name, node.path, S(child), false));
  }
  return node.RecomputeNodeState();
}

TEST(FolderStateTest, RecomputeWhenEveryEntryHasANode) {
  const RecomputeCase cases[] = {
      // no child includes anything
      {1, {0, 8}, 2, 1}, {3, {0}, 1, 1}, {5, {1}, 1, 1}, {7, {0, 0}, 2, 1},
      {0, {0}, 1, 0}, {2, {8}, 1, 0}, {4, {0}, 1, 0}, {6, {1}, 1, 0}, {8, {0}, 1, 0},
      // all children fully included
      {1, {7, 6}, 2, 7}, {7, {7}, 1, 7}, {0, {6, 7}, 2, 6}, {8, {7}, 1, 6},
      // mixed: a partial child or an excluded one beside an included one
      {3, {7, 0}, 2, 3}, {7, {2}, 1, 3}, {5, {4, 7}, 2, 3},
      {0, {7, 0}, 2, 2}, {6, {5}, 1, 2}, {4, {3, 6}, 2, 2},
  };
  for (const RecomputeCase& c : cases) EXPECT_EQ(Recompute(c), c.expected) << c.stored;
}

TEST(FolderStateTest, RecomputeWhenSomeEntriesHaveNoNode) {
  const RecomputeCase cases[] = {
      {0, {0}, 3, 0}, {0, {7}, 3, 2}, {2, {8}, 3, 0}, {8, {6}, 3, 2},
      {1, {0}, 3, 5}, {1, {7}, 3, 7}, {1, {2}, 3, 3}, {3, {7, 0}, 3, 3}, {3, {}, 3, 7},
      {4, {7}, 3, 6}, {4, {0}, 3, 4}, {6, {3}, 3, 4}, {6, {}, 3, 6},
      {5, {7}, 3, 7}, {5, {0}, 3, 5}, {7, {4}, 3, 5}, {7, {7, 6}, 3, 7},
  };
  for (const RecomputeCase& c : cases) EXPECT_EQ(Recompute(c), c.expected) << c.stored;
}

TEST(FolderStateTest, RecomputeOddCases) {
  EXPECT_EQ(Recompute({7, {0}, 0, 7}), 7);    // empty or unlistable folder: unchanged
  EXPECT_EQ(Recompute({12, {0}, 0, 12}), 12);  // even a stored value above 8
  EXPECT_EQ(Recompute({12, {7}, 1, 0}), 0);
  EXPECT_EQ(Recompute({7, {9}, 1, 1}), 1);  // a child above 8 sets no flag
  EXPECT_EQ(Recompute({0, {9, 7}, 3, 2}), 2);
}

TEST_F(FolderTreeTest, SettingCreatesMissingNodesAndRecomputesAncestors) {
  FolderTree tree;
  tree.SetState("C:\\data\\a", FOLDER_INCLUDED);
  EXPECT_EQ(tree.GetState("C:\\data\\a"), 7);
  EXPECT_EQ(tree.GetState("C:\\data"), 2);
  EXPECT_EQ(tree.GetState("C:"), 2);
  EXPECT_EQ(tree.GetState(""), 0);  // the root never changes
  EXPECT_EQ(tree.GetState("C:\\data\\a\\1"), 7);
  EXPECT_EQ(tree.GetState("C:\\data\\b"), 8);
  EXPECT_EQ(tree.GetState("C:\\etc\\passwd"), 8);

  tree.SetState("C:\\data\\b", FOLDER_CONTENTS_INCLUDED);
  EXPECT_EQ(tree.GetState("C:\\data"), 6);  // every entry has an included node
  EXPECT_EQ(tree.GetState("C:\\data\\new"), 6);
  EXPECT_EQ(tree.GetState("C:"), 2);  // etc and swap have no node

  tree.SetState("C:\\etc", FOLDER_INCLUDED);
  tree.SetState("C:\\swap", FOLDER_INCLUDED);
  EXPECT_EQ(tree.GetState("C:"), 6);
}

TEST_F(FolderTreeTest, IntermediateNodesTakeTheParentsStoredState) {
  FolderTree tree;
  tree.SetState("C:", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a\\1", FOLDER_EXCLUDED);
  // data was created in 7 (C:'s stored state), a likewise; a now holds an excluded entry.
  EXPECT_EQ(tree.GetState("C:\\data\\a"), 5);
  EXPECT_EQ(tree.GetState("C:\\data\\a\\2"), 7);
  EXPECT_EQ(tree.GetState("C:\\data"), 5);
  EXPECT_EQ(tree.GetState("C:"), 5);
}

TEST_F(FolderTreeTest, ExcludingBelowAnExcludedFolderCreatesNothing) {
  FolderTree tree;
  tree.SetState("C:\\data\\a", FOLDER_EXCLUDED);
  EXPECT_EQ(tree.FindPathNode("C:"), nullptr);
  EXPECT_TRUE(tree.ListPathsByState(0, -1).empty());
  EXPECT_EQ(fs_.listings("C:\\"), 0);
}

TEST_F(FolderTreeTest, SettingANodeDropsItsChildren) {
  FolderTree tree;
  tree.SetState("C:\\data\\a", FOLDER_INCLUDED);
  tree.SetState("C:\\data", FOLDER_EXCLUDED);
  EXPECT_EQ(tree.GetState("C:\\data\\a"), 8);
  ASSERT_NE(tree.FindPathNode("C:\\data"), nullptr);
  EXPECT_TRUE(tree.FindPathNode("C:\\data")->children.empty());
}

TEST_F(FolderTreeTest, EmptyOrUnreadableFolderKeepsItsState) {
  FolderTree tree;
  tree.SetState("C:\\empty", FOLDER_INCLUDED);
  tree.SetState("C:\\empty\\x", FOLDER_EXCLUDED);
  EXPECT_EQ(tree.GetState("C:\\empty"), 7);
  tree.SetState("C:\\gone", FOLDER_INCLUDED);
  tree.SetState("C:\\gone\\x", FOLDER_EXCLUDED);
  EXPECT_EQ(tree.GetState("C:\\gone"), 7);
  // A folder with entries on disk would have become "selected except".
  tree.SetState("C:\\data\\a", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a\\1", FOLDER_EXCLUDED);
  EXPECT_EQ(tree.GetState("C:\\data\\a"), 5);
}

TEST_F(FolderTreeTest, EachFolderIsListedOnce) {
  FolderTree tree;
  tree.SetState("C:\\data\\a", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\b", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a\\1", FOLDER_EXCLUDED);
  EXPECT_EQ(fs_.listings("C:\\data"), 1);
  EXPECT_EQ(fs_.listings("C:\\data\\a"), 1);
  EXPECT_EQ(fs_.listings("C:\\"), 1);
}

TEST_F(FolderTreeTest, DriveWithAndWithoutBackslashIsOneNode) {
  FolderTree tree;
  tree.SetState("C:\\", FOLDER_INCLUDED);
  EXPECT_EQ(tree.GetState("C:"), 7);
  EXPECT_EQ(tree.GetState("C:\\"), 7);
  EXPECT_EQ(tree.GetState("c:"), 8);  // a different node, inheriting from the root
  EXPECT_EQ(tree.GetState("C:\\Data"), 7);
  tree.SetState("c:", FOLDER_INCLUDED);
  EXPECT_EQ(tree.ListPathsByState(0, -1).size(), 2u);
}

TEST_F(FolderTreeTest, CursorGivesWhatGetStateGives) {
  FolderTree tree;
  tree.SetState("C:\\data", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a\\1", FOLDER_EXCLUDED);
  tree.SetState("C:\\data\\b", FOLDER_EXCLUDED);
  // Runs of one folder, a folder left and entered again, folders without a node, a file with a
  // node of its own, and paths with empty components.
  const char* paths[] = {
      "C:\\data\\a\\1", "C:\\data\\a\\2", "C:\\data\\b\\x", "C:\\data\\a\\1",
      "C:\\data\\c\\d\\y", "C:\\data\\c\\d\\z", "C:\\etc\\n", "C:\\etc\\o", "C:\\data\\x",
      "swap", "\\x", "C:\\data\\\\a", "C:\\data\\a\\", "D:\\data\\a\\1"};
  FolderStateCursor cursor(tree);
  for (const char* path : paths) EXPECT_EQ(cursor.GetState(path), tree.GetState(path)) << path;
}

TEST_F(FolderTreeTest, NodePathsJoinNamesWithOneBackslash) {
  FolderTree tree;
  tree.SetState("C:\\data\\a", FOLDER_INCLUDED);
  EXPECT_EQ(tree.FindPathNode("C:")->path, "C:");
  EXPECT_EQ(tree.FindPathNode("C:\\data\\a")->path, "C:\\data\\a");
  EXPECT_EQ(FolderNode("x", "C:\\", FOLDER_EXCLUDED, false).path, "C:\\x");
  EXPECT_EQ(FolderNode("C:", "", FOLDER_EXCLUDED, false).path, "C:");
}

PathStateList Sorted(PathStateList list) {
  std::sort(list.begin(), list.end(),
            [](const PathStateItem& a, const PathStateItem& b) { return a.path < b.path; });
  return list;
}

TEST_F(FolderTreeTest, ListingModes) {
  FolderTree tree;
  tree.SetState("C:\\data", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a", FOLDER_CONTENTS_INCLUDED);
  tree.SetState("C:\\data\\b", FOLDER_EXCLUDED);
  tree.SetState("C:\\etc", FOLDER_PARTIAL);  // no children: never listed
  // data: entries a (6) and b (0) both have nodes -> selected, mixed = 3. C: stays partial.
  ASSERT_EQ(tree.GetState("C:\\data"), 3);
  ASSERT_EQ(tree.GetState("C:"), 2);
  EXPECT_EQ(Sorted(tree.ListPathsByState(0, -1)),
            (PathStateList{{"C:", S(2)}, {"C:\\data", S(3)}, {"C:\\data\\a", S(6)},
                           {"C:\\data\\b", S(0)}}));
  EXPECT_EQ(Sorted(tree.ListPathsByState(1, -1)), (PathStateList{{"C:", S(2)}, {"C:\\data", S(3)}}));
  EXPECT_EQ(Sorted(tree.ListPathsByState(2, -1)),
            (PathStateList{{"C:", S(2)}, {"C:\\data", S(3)}, {"C:\\data\\a", S(6)},
                           {"C:\\data\\b", S(0)}}));
  // The mask is a bitwise test on the value: 5 lets 1, 3, 4, 5, 6 and 7 through.
  EXPECT_EQ(Sorted(tree.ListPathsByState(0, 5)),
            (PathStateList{{"C:\\data", S(3)}, {"C:\\data\\a", S(6)}}));
  // Pre-order: a parent comes before its children.
  PathStateList all = tree.ListPathsByState(0, -1);
  EXPECT_EQ(all.front().path, "C:");
}

TEST_F(FolderTreeTest, ModeTwoTreatsSixAndSevenAlike) {
  FolderTree tree;
  tree.SetState("C:\\data", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a", FOLDER_CONTENTS_INCLUDED);
  EXPECT_EQ(Sorted(tree.ListPathsByState(2, -1)),
            (PathStateList{{"C:", S(2)}, {"C:\\data", S(7)}}));
  FolderTree partial;
  partial.SetState("C:\\data\\a", FOLDER_INCLUDED);
  partial.SetState("C:\\data\\b", FOLDER_EXCLUDED);  // 0 below 2 is no change; data 2 below C: 2
  EXPECT_EQ(Sorted(partial.ListPathsByState(2, -1)),
            (PathStateList{{"C:", S(2)}, {"C:\\data\\a", S(7)}}));
}

TEST_F(FolderTreeTest, CopiesAndListsRebuildEqualTrees) {
  FolderTree tree;
  tree.SetState("C:\\data\\a", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a\\2", FOLDER_EXCLUDED);
  tree.SetState("C:\\etc", FOLDER_INCLUDED);
  FolderTree copy(tree);
  EXPECT_TRUE(copy.Equals(tree));
  FolderTree loaded = FolderTree::FromList(tree.ListPathsByState(0, -1), false);
  EXPECT_TRUE(loaded.Equals(tree));
  EXPECT_EQ(loaded.GetState("C:\\data\\a\\2"), 0);
  copy.SetState("C:\\etc", FOLDER_EXCLUDED);
  EXPECT_FALSE(copy.Equals(tree));
  EXPECT_EQ(tree.GetState("C:\\etc"), 7);
  EXPECT_FALSE(FolderTree(true).Equals(FolderTree(false)));
  FolderTree assigned;
  assigned = tree;
  EXPECT_TRUE(assigned.Equals(tree));
}

// A set's files mirrored into the file-system selection (C:\data\a\1 and 2), then the user
// unticks their folder: what appears there later stays out until something includes it again.
TEST_F(FolderTreeTest, AnUntickedFolderKeepsWhatIsBelowItOutUntilIncludedAgain) {
  FolderTree tree;
  tree.SetState("C:\\data\\a\\1", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a\\2", FOLDER_INCLUDED);
  tree.Untick("C:\\data\\a");
  EXPECT_TRUE(tree.IsUnticked("C:\\data\\a"));
  for (const char* path : {"C:\\data\\a\\1", "C:\\data\\a\\new", "C:\\data\\a\\sub\\deep"})
    EXPECT_TRUE(tree.InUntickedFolder(path)) << path;
  for (const char* path : {"C:\\data\\a", "C:\\data\\b\\x", "C:\\etc\\y", "C:"})
    EXPECT_FALSE(tree.InUntickedFolder(path)) << path;

  // The state the tree works out for the folder changes; its untick stays. A file ticked inside
  // is in, the rest still out.
  tree.SetState("C:\\data\\a\\1", FOLDER_INCLUDED);
  EXPECT_EQ(tree.GetState("C:\\data\\a"), FOLDER_PARTIAL);
  EXPECT_FALSE(tree.InUntickedFolder("C:\\data\\a\\1"));
  EXPECT_TRUE(tree.InUntickedFolder("C:\\data\\a\\new"));

  // Ticked again itself, or through a folder above it.
  FolderTree again(tree);
  again.SetState("C:\\data\\a", FOLDER_INCLUDED);
  EXPECT_FALSE(again.InUntickedFolder("C:\\data\\a\\new"));
  again.Untick("C:\\data\\a");
  again.SetState("C:\\data", FOLDER_INCLUDED);
  EXPECT_FALSE(again.IsUnticked("C:\\data\\a"));
  EXPECT_FALSE(again.InUntickedFolder("C:\\data\\a\\new"));

  // A 0 the tree works out, or one set by another than the user, unticks nothing.
  FolderTree worked_out;
  worked_out.SetState("C:\\data\\a\\1", FOLDER_INCLUDED);
  worked_out.SetState("C:\\data\\a\\1", FOLDER_EXCLUDED);
  worked_out.SetState("C:\\data\\b", FOLDER_EXCLUDED);
  EXPECT_FALSE(worked_out.InUntickedFolder("C:\\data\\a\\new"));
  EXPECT_FALSE(worked_out.InUntickedFolder("C:\\data\\b\\new"));
}

// The stored rows carry an untick where the state listing leaves it out (here every state is 0:
// nothing else of the tree is selected), and the rows load back to the same choices; so does a
// copy.
TEST_F(FolderTreeTest, StoredRowsAndCopiesKeepTheUntick) {
  FolderTree tree;
  tree.SetState("C:\\data\\a\\1", FOLDER_INCLUDED);
  tree.Untick("C:\\data\\a");
  EXPECT_TRUE(tree.ListPathsByState(2, -1).empty());
  EXPECT_EQ(tree.ListStoredPaths(), (PathStateList{{"C:\\data\\a", S(0)}}));
  // Below a partial folder, with a file ticked inside: the untick comes first, in state 0.
  tree.SetState("C:\\data\\b", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a\\2", FOLDER_INCLUDED);
  ASSERT_EQ(tree.GetState("C:\\data\\a"), FOLDER_PARTIAL);
  const PathStateList rows = tree.ListStoredPaths();
  EXPECT_EQ(Sorted(rows), (PathStateList{{"C:", S(2)},
                                         {"C:\\data\\a", S(0)},
                                         {"C:\\data\\a\\2", S(7)},
                                         {"C:\\data\\b", S(7)}}));
  EXPECT_LT(std::find(rows.begin(), rows.end(), PathStateItem("C:\\data\\a", S(0))),
            std::find(rows.begin(), rows.end(), PathStateItem("C:\\data\\a\\2", S(7))));
  FolderTree loaded;
  for (const PathStateItem& row : rows) loaded.SetStoredState(row.path, row.state);
  for (const FolderTree* other : {&loaded, new FolderTree(tree)}) {
    EXPECT_TRUE(other->Equals(tree));
    EXPECT_TRUE(other->InUntickedFolder("C:\\data\\a\\new"));
    EXPECT_FALSE(other->InUntickedFolder("C:\\data\\a\\2"));
    EXPECT_EQ(other->ListStoredPaths(), rows);
    if (other != &loaded) delete other;
  }
}

TEST_F(FolderTreeTest, NodeCopyKeepsEntryCounts) {
  FolderTree tree;
  tree.SetState("C:\\data\\a", FOLDER_INCLUDED);
  FolderNode copy(*tree.FindPathNode("C:"));
  EXPECT_EQ(copy.entry_count, 3);
  ASSERT_NE(copy.children.Find("data"), nullptr);
  EXPECT_EQ(copy.children.Find("data")->entry_count, 2);
  ASSERT_NE(copy.children.Find("data")->children.Find("a"), nullptr);
  EXPECT_EQ(copy.children.Find("data")->children.Find("a")->state, 7);
}

TEST_F(FolderTreeTest, RemovePathRecountsTheParent) {
  FolderTree tree;
  tree.SetState("C:\\data\\a", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\b", FOLDER_INCLUDED);
  ASSERT_EQ(tree.GetState("C:\\data"), 6);
  tree.RemovePath("C:\\data\\b");
  EXPECT_EQ(tree.FindPathNode("C:\\data\\b"), nullptr);
  EXPECT_EQ(fs_.listings("C:\\data"), 2);
  EXPECT_EQ(tree.GetState("C:\\data"), 6);  // not every entry has a node, none excluded
  tree.RemovePath("C:\\nothing\\here");
  EXPECT_EQ(tree.GetState("C:\\data"), 6);
}

TEST_F(FolderTreeTest, ListPathsUnderAddsThePathItself) {
  FolderTree tree;
  tree.SetState("C:\\data", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\a", FOLDER_EXCLUDED);
  EXPECT_EQ(Sorted(tree.ListPathsUnder("C:\\data", 2, -1)),
            (PathStateList{{"C:\\data", S(5)}, {"C:\\data\\a", S(0)}}));
  // Without a node the path comes with the state it inherits.
  EXPECT_EQ(tree.ListPathsUnder("C:\\data\\b", 2, -1), (PathStateList{{"C:\\data\\b", S(7)}}));
  EXPECT_EQ(tree.ListPathsUnder("C:\\data\\b", 2, 7), (PathStateList{{"C:\\data\\b", S(7)}}));
  EXPECT_TRUE(tree.ListPathsUnder("C:\\data\\b", 2, 5).empty());
  EXPECT_EQ(tree.ListPathsUnder("C:\\data\\a\\x", 0, -1), (PathStateList{{"C:\\data\\a\\x", S(8)}}));
}

TEST_F(FolderTreeTest, CollectIncludedPathsStopsOnRequest) {
  FolderTree tree;
  tree.SetState("C:\\data", FOLDER_INCLUDED);
  tree.SetState("C:\\data\\b", FOLDER_EXCLUDED);
  std::vector<std::string> paths = {"C:\\data\\a\\1", "C:\\data\\b\\1", "C:\\etc\\x", "C:\\data\\c"};
  BackupSetPaths set;
  EXPECT_FALSE(tree.CollectIncludedPaths(&set, paths));
  EXPECT_EQ(testing::PathSetOf(set), (PathSet{"C:\\data\\a\\1", "C:\\data\\c"}));

  BackupSetPaths stopped;
  bool result = false;
  WorkerThread worker;
  ASSERT_TRUE(worker.Start([&] {
    while (!ThreadShouldStop()) std::this_thread::yield();
    result = tree.CollectIncludedPaths(&stopped, paths);
  }));
  worker.RequestStop();
  worker.Join();
  EXPECT_TRUE(result);
  EXPECT_EQ(testing::PathSetOf(stopped), PathSet{"C:\\data\\a\\1"});
}

TEST_F(FolderTreeTest, ReferencesDeleteTheTreeWithTheLastRelease) {
  FolderTree* tree = new FolderTree;
  tree->AddRef();
  tree->AddRef();
  tree->Release();
  EXPECT_EQ(tree->GetState("C:"), 8);  // still alive
  tree->Release();                     // deleted; a leak checker would see otherwise
}

class CountEntriesTest : public FolderTreeTest {
 protected:
  CountEntriesTest() {
    fs_.Add("C:\\home", {Dir("cache"), Dir("docs"), Dir("mixed"), File("notes"), File(".hidden")});
    black_.SetState("C:\\home\\cache", FOLDER_INCLUDED);
    black_.SetState("C:\\home\\mixed\\tmp", FOLDER_INCLUDED);
    black_.SetState("C:\\home\\notes", FOLDER_INCLUDED);
    black_.AddRef();  // the fixture's own reference: counting never deletes it
  }
  ~CountEntriesTest() override { SetSharedExclusionLists({}); }
  void ShareLists(bool with_gray) {
    SetSharedExclusionLists({[this] {
                               black_.AddRef();
                               return &black_;
                             },
                             [this, with_gray]() -> const FolderTree* {
                               return with_gray ? &gray_ : nullptr;
                             }});
  }
  FolderTree black_;
  FolderTree gray_;
};

TEST_F(CountEntriesTest, CountsEntriesAndSkipsBlackListedOnes) {
  EXPECT_EQ(CountFolderEntries("C:\\home", false, false), 5);
  EXPECT_EQ(CountFolderEntries("C:\\home\\", true, false), 3);
  EXPECT_EQ(CountFolderEntries("C:\\home", false, true), 1);
  EXPECT_EQ(CountFolderEntries("C:\\missing", false, false), 0);
  EXPECT_EQ(CountFolderEntries("", false, false), 0);
  ShareLists(false);
  // cache and notes are black-listed whole (7); mixed only partly (5) and still counts.
  EXPECT_EQ(CountFolderEntries("C:\\home", false, false), 3);
  EXPECT_EQ(CountFolderEntries("C:\\home", true, false), 2);
  // A gray-listed folder is counted without the black list.
  ShareLists(true);
  EXPECT_EQ(CountFolderEntries("C:\\home", false, false), 3);
  gray_.SetState("C:\\home", FOLDER_INCLUDED);
  EXPECT_EQ(CountFolderEntries("C:\\home", false, false), 5);
}

}  // namespace
}  // namespace zarn
