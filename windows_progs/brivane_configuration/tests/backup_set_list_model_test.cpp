#include "brivane_configuration/backup_set_list_model.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(SetRowStates, AResultIsShownOnlyWhenNoLaterRequestCameAndASwitchShowsAtOnce) {
  SetRowStates states;
  const uint64_t first = states.Renew(true);
  EXPECT_FALSE(states.Get(0));
  const uint64_t second = states.Renew(true);
  // The answer to the first request began before the second: it could undo a newer change.
  EXPECT_FALSE(states.Apply(first, {FOLDER_PARTIAL}));
  EXPECT_FALSE(states.Get(0));
  EXPECT_TRUE(states.Apply(second, {FOLDER_PARTIAL, FOLDER_EXCLUDED}));
  EXPECT_EQ(states.Get(1), FOLDER_EXCLUDED);
  EXPECT_FALSE(states.Get(2));

  // Kept while the sets keep their places; the user's own switch is known at once.
  states.Renew(true);
  states.Set(1, FOLDER_CONTENTS_INCLUDED);
  EXPECT_EQ(states.Get(0), FOLDER_PARTIAL);
  EXPECT_EQ(states.Get(1), FOLDER_CONTENTS_INCLUDED);
  // Forgotten when they moved.
  states.Renew(false);
  EXPECT_FALSE(states.Get(0));
}

TEST(SetRowStates, ARowIsBlankUntilItsStateIsKnownUnlessItNeedsNone) {
  BackupSet selected_empty("a", {}, FolderTree(), true, true);
  BackupSet plain("b", {}, FolderTree(), false, true);
  EXPECT_EQ(SetCheckImage(selected_empty, std::nullopt), 3);
  EXPECT_EQ(SetCheckImage(plain, std::nullopt), 0);
  EXPECT_EQ(SetCheckImage(plain, FOLDER_PARTIAL), 2);
  EXPECT_EQ(SetCheckImage(plain, FOLDER_CONTENTS_INCLUDED), 3);
}

}  // namespace
}  // namespace zarn
