#include "core/backup_set_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn {
namespace {

std::vector<std::string> Members(const BackupSetPaths& set) {
  std::vector<std::string> paths;
  for (const BackupSetPaths::Entry& entry : set) paths.emplace_back(entry.path);
  return paths;
}

// Paths are members once each, in the order first added; an erased path is skipped, can come
// back, and counts again.
TEST(BackupSetPathsTest, MembershipAndOrder) {
  BackupSetPaths set;
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.begin(), set.end());
  EXPECT_TRUE(set.Insert("C:\\b"));
  EXPECT_TRUE(set.Insert("C:\\a"));
  EXPECT_FALSE(set.Insert("C:\\b"));
  EXPECT_TRUE(set.Insert("C:\\A"));  // exact paths
  EXPECT_EQ(set.size(), 3u);
  set.Erase("C:\\b");
  set.Erase("C:\\b");
  set.Erase("C:\\never");
  EXPECT_EQ(set.size(), 2u);
  EXPECT_FALSE(set.Contains("C:\\b"));
  EXPECT_FALSE(set.Contains("C:\\never"));
  EXPECT_EQ(Members(set), (std::vector<std::string>{"C:\\a", "C:\\A"}));
  EXPECT_TRUE(set.Insert("C:\\b"));
  EXPECT_EQ(Members(set), (std::vector<std::string>{"C:\\b", "C:\\a", "C:\\A"}));
  set.Erase("C:\\A");  // the last entry
  EXPECT_EQ(Members(set), (std::vector<std::string>{"C:\\b", "C:\\a"}));

  BackupSetPaths moved = std::move(set);
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_TRUE(moved.Contains("C:\\a"));
}

TEST(BackupSetPathsTest, StatesAreNotedForMembersOnly) {
  BackupSetPaths set{"C:\\a", "C:\\b", "C:\\c"};
  set.Erase("C:\\c");
  EXPECT_TRUE(set.NoteState("C:\\a", FILE_STATE_TRACKED));
  EXPECT_TRUE(set.NoteState("C:\\b", 300));  // no byte holds it: no state of ours
  EXPECT_FALSE(set.NoteState("C:\\c", FILE_STATE_FULL));
  EXPECT_FALSE(set.NoteState("C:\\d", FILE_STATE_FULL));
  EXPECT_FALSE(set.Contains("C:\\d"));
  std::vector<int> states;
  for (const BackupSetPaths::Entry& entry : set) states.push_back(entry.value.state);
  EXPECT_EQ(states, (std::vector<int>{FILE_STATE_TRACKED, FILE_STATE_UNKNOWN}));
  // A path that comes back starts with no state.
  ASSERT_TRUE(set.NoteState("C:\\b", FILE_STATE_FULL));
  set.Erase("C:\\b");
  set.Insert("C:\\b");
  set.ForgetStates();
  states.clear();
  for (const BackupSetPaths::Entry& entry : set) states.push_back(entry.value.state);
  EXPECT_EQ(states, (std::vector<int>{FILE_STATE_UNKNOWN, FILE_STATE_UNKNOWN}));
}

}  // namespace
}  // namespace zarn
