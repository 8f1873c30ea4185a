#include "brivane_configuration/backup_set_list_model.h"

#include <gtest/gtest.h>

#include "brivane_configuration/list_keys_model.h"

namespace zarn {
namespace {

TEST(SetRowStates, AResultIsShownOnlyWhenNoLaterRequestCameAndASwitchShowsAtOnce) {
  const FilesFigures partial{FOLDER_PARTIAL, 2, 200}, none{FOLDER_EXCLUDED, 0, 0}, all{FOLDER_CONTENTS_INCLUDED, 3, 300};
  SetRowStates states;
  const uint64_t first = states.Renew(true);
  EXPECT_FALSE(states.Get(0));
  const uint64_t second = states.Renew(true);
  // The answer to the first request began before the second: it could undo a newer change.
  EXPECT_FALSE(states.Apply(first, {partial}));
  EXPECT_FALSE(states.Get(0));
  EXPECT_TRUE(states.Apply(second, {partial, none}));
  EXPECT_EQ(states.Get(1), none);
  EXPECT_EQ(states.GetState(0), FOLDER_PARTIAL);
  EXPECT_FALSE(states.Get(2));

  // Kept while the sets keep their places; the user's own switch is known at once.
  states.Renew(true);
  states.Set(1, all);
  EXPECT_EQ(states.Get(0), partial);
  EXPECT_EQ(states.Get(1), all);
  // Forgotten when they moved.
  states.Renew(false);
  EXPECT_FALSE(states.Get(0));
}

// A set's Files and Size are what it backs up: a selected set's selected files once they are
// known, a set that is off all it matched (what switching it on takes); sorting follows the rows.
TEST(SetRowStates, FilesAndSizeAreWhatTheSetBacksUp) {
  auto set_of = [](const char* name, bool selected) {
    BackupSet set(name, {}, FolderTree::FromList({{"C:\\d", FOLDER_INCLUDED}}, false), selected, true);
    EXPECT_TRUE(set.AddFile("C:\\d\\a.txt", int64_t{1000}));
    EXPECT_TRUE(set.AddFile("C:\\d\\b.txt", int64_t{3000}));
    return set;
  };
  const BackupSet on = set_of("on", true), off = set_of("off", false);
  const FilesFigures one_taken_out{FOLDER_PARTIAL, 1, 3000};
  const struct {
    const char* label;
    const BackupSet& set;
    std::optional<FilesFigures> figures;
    const char* files;
    const char* size;
  } cases[] = {
      {"on, figures not known yet", on, std::nullopt, "2", "3.9 KB"},
      {"on, one file taken out", on, one_taken_out, "1", "2.9 KB"},
      {"on, every file taken out", on, FilesFigures{}, "0", "0 bytes"},
      {"off: what switching it on takes", off, FilesFigures{}, "2", "3.9 KB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetRowText(c.set, kSetFiles, c.figures), c.files) << c.label;
    EXPECT_EQ(SetRowText(c.set, kSetSize, c.figures), c.size) << c.label;
  }
  EXPECT_GT(CompareSets(on, std::nullopt, on, one_taken_out, kSetFiles), 0);
  EXPECT_GT(CompareSets(off, FilesFigures{}, on, one_taken_out, kSetSize), 0);
}

TEST(SetRowStates, ARowIsBlankUntilItsStateIsKnownUnlessItNeedsNone) {
  BackupSet selected_empty("a", {}, FolderTree(), true, true);
  BackupSet plain("b", {}, FolderTree(), false, true);
  EXPECT_EQ(SetCheckImage(selected_empty, std::nullopt), 3);
  EXPECT_EQ(SetCheckImage(plain, std::nullopt), 0);
  EXPECT_EQ(SetCheckImage(plain, FOLDER_PARTIAL), 2);
  EXPECT_EQ(SetCheckImage(plain, FOLDER_CONTENTS_INCLUDED), 3);
}


// A set over no folders: no files, size 0.
BackupSet SetWith(const char* name, bool selected, bool user) {
  return BackupSet(name, {}, FolderTree(), selected, user);
}

TEST(SetListDecisions, AClickOnTheCheckBoxSwitchesByTheSetAndTheStateOfItsFiles) {
  struct Case {
    bool selected;
    int32_t files_state;
    bool switches_on;
  };
  // A selected set of size 0 counts as all chosen (6) whatever its files say.
  const BackupSet selected = SetWith("s", true, true);
  const BackupSet unselected = SetWith("u", false, true);
  const Case cases[] = {
      {true, FOLDER_INCLUDED, false},  {true, FOLDER_PARTIAL, false}, {true, FOLDER_EXCLUDED, false},
      {false, FOLDER_INCLUDED, false}, {false, FOLDER_CONTENTS_INCLUDED, true},
      {false, FOLDER_PARTIAL, true},   {false, FOLDER_EXCLUDED, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToggleSwitchesOn(c.selected ? selected : unselected, c.files_state), c.switches_on)
        << c.selected << " " << c.files_state;
  // Rows: a selected set without files shows checked; otherwise its files' state decides.
  EXPECT_EQ(SetRowState(selected, FOLDER_EXCLUDED), FOLDER_CONTENTS_INCLUDED);
  EXPECT_EQ(SetRowState(unselected, FOLDER_PARTIAL), FOLDER_PARTIAL);
  const int images[] = {1, 1, 2, 1, 1, 1, 3, 3, 1, 1};  // states 0..9
  for (int32_t state = 0; state < 10; ++state) EXPECT_EQ(SetCheckImage(state), images[state]) << state;
}

TEST(SetListDecisions, TooltipNamesAndOrder) {
  const BackupSet set = SetWith("Mail", false, true);
  EXPECT_EQ(SetRowTooltip(set, FOLDER_EXCLUDED), "Mail\n - New items in this set WILL NOT be backed up.");
  EXPECT_EQ(SetRowTooltip(SetWith("Mail", true, true), FOLDER_EXCLUDED),
            "Mail\n - New items in this set WILL be backed up.");

  EXPECT_EQ(UntitledSetName({"a"}), "Untitled Backup Set");
  EXPECT_EQ(UntitledSetName({"Untitled Backup Set", "Untitled Backup Set 1"}), "Untitled Backup Set 2");
  EXPECT_EQ(UntitledSetName({"untitled backup set"}), "Untitled Backup Set");  // case counts

  EXPECT_EQ(CheckSetName(" \t", {}), SetNameProblem::kEmpty);
  EXPECT_EQ(CheckSetName("Mail", {"Mail"}), SetNameProblem::kDuplicate);
  EXPECT_EQ(CheckSetName("mail", {"Mail"}), SetNameProblem::kNone);

  EXPECT_LT(CompareSets(SetWith("B", false, true), std::nullopt, SetWith("a", false, true), std::nullopt, kSetName), 0);
  EXPECT_EQ(CompareSets(SetWith("a", false, true), std::nullopt, SetWith("a", true, false), std::nullopt, kSetName), 0);
  EXPECT_EQ(CompareSets(SetWith("a", false, true), std::nullopt, SetWith("b", false, true), std::nullopt, kSetFiles), 0);
}

TEST(ListKeys, SpaceTogglesUnlessItFollowsACharacterKeyWithinFiveSeconds) {
  struct Step {
    int64_t at_ms;
    int key;  // 0: Space
    bool ordinary;
    SpaceAction want;
  };
  constexpr int64_t t = 1'000'000'000;
  const Step steps[] = {
      {t, 0, false, SpaceAction::kToggle},              // Space alone
      {t + 100, 'r', true, SpaceAction::kToggle},       // a letter...
      {t + 3000, 0, false, SpaceAction::kTypeAhead},    // ...then Space within 5 s: type-ahead
      {t + 4000, 0, false, SpaceAction::kTypeAhead},    // each Space moves the time on 5 s
      {t + 20000, 0, false, SpaceAction::kToggle},      // long after
      {t + 21000, 9, false, SpaceAction::kToggle},      // Tab is no character key
      {t + 21500, 0, false, SpaceAction::kToggle},
  };
  KeyMemory memory;
  for (const Step& step : steps) {
    if (step.key != 0) {
      RememberKey(memory, step.key, step.ordinary, step.at_ms);
      continue;
    }
    EXPECT_EQ(OnSpaceKey(memory, step.at_ms), step.want) << step.at_ms - t;
  }
}

}  // namespace
}  // namespace zarn
