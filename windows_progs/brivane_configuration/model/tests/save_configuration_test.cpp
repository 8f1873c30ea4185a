/*
 * Tests SaveConfiguration by loading the saved file back into a ConfigurationStore and by dumping
 * every table's rows through SqlDatabase. The fixture builds a set with rules of several kinds
 * plus an included and an excluded folder, an empty set, two exclusions and two file-system
 * states. The tests check the round trip, the include flag stored for each folder state, and the
 * save of a rule whose date cannot be read. They also check that a save blocked by another
 * connection leaves the file as it was, and that a missing or damaged file is rebuilt with owner
 * and group permissions.
 */
#include "brivane_configuration/model/save_configuration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/sql_database.h"
#include "platform/clock.h"
#include "selection_fixture.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

class SaveConfigurationTest : public testing::SelectionTest {
 protected:
  SaveConfigurationTest() {
    std::filesystem::create_directories(data_.root().Under("docs/old"));
    MakeFile("docs/a.doc", 1);
    // Mixes include and exclude rules of file type, size, date range and two name kinds, so the
    // round trip covers each rule column.
    std::vector<Rule> rules = {
        Rule::FileType(true, {"doc", "txt"}, 0),
        Rule::Size(false, OP_GREATER, 1'000'000, 0),
        Rule::DateBetween(true, RULE_MODIFIED, 1'700'000'000'000, 1'700'900'000'000, 1),
        Rule::Name(true, RULE_FILE_NAME, OP_IS, {"My File", "data"}, 2),
        Rule::Name(false, RULE_FOLDER_NAME, RULE_FOLDER_SCOPE_ALL | OP_STARTS_WITH, {"tmp"}, 3),
    };
    FolderTree folders = FolderTree::FromList(
        {{Path("docs"), FOLDER_INCLUDED}, {Path("docs/old"), FOLDER_EXCLUDED}}, false);
    store_.sets().sets.emplace_back("Documents", rules, folders, true, true);
    store_.sets().sets.emplace_back("Empty", std::vector<Rule>{}, FolderTree(), false, false);
    // One exclusion is a file that exists, the other a path that does not.
    store_.sets().exclusions = {Path("docs/a.doc"), Path("x/y")};
    store_.file_system().SetState(Path("top"), FOLDER_INCLUDED);
    store_.file_system().SetState(Path("top/skip"), FOLDER_EXCLUDED);
  }

  // Every row of every table, without the row ids.
  static std::string Dump() {
    SqlDatabase db;
    db.Open(ConfigurationStore::FilePath());
    std::string out;
    // Each query orders its rows, so two dumps of the same content compare equal.
    const char* queries[] = {
        "SELECT state,folder FROM filesystem ORDER BY rowid",
        "SELECT name,user,selected FROM sets ORDER BY id",
        "SELECT s.name,f.include,f.folder FROM fsitems f JOIN sets s ON s.id=f.set_id ORDER BY f.id",
        "SELECT s.name,r.include,r.type,r.operator,r.extensions,r.size,r.start_date,r.end_date,"
        "r.and_op_group FROM rules r JOIN sets s ON s.id=r.set_id ORDER BY r.id",
        "SELECT file FROM exclusions ORDER BY file",
    };
    for (const char* query : queries) {
      SqlResultSet rows = db.Query(query);
      while (rows.Next()) {
        // Each cell ends in "|", each row in a newline and each table in "--", so an empty table
        // shows as a bare "--" line.
        for (int i = 0; i < rows.GetColumnCount(); ++i) out += rows.GetColumnText(i) + "|";
        out += "\n";
      }
      out += "--\n";
    }
    return out;
  }

  ConfigurationStore store_;
};

TEST_F(SaveConfigurationTest, WhatIsSavedLoadsBackThroughTheEnginesOwnLoad) {
  ASSERT_TRUE(SaveConfiguration(store_));
  ConfigurationStore loaded;
  ASSERT_EQ(loaded.sets().sets.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const BackupSet& saved = store_.sets().sets[i];
    const BackupSet& back = loaded.sets().sets[i];
    EXPECT_EQ(back.name(), saved.name());
    EXPECT_EQ(back.selected(), saved.selected());
    EXPECT_EQ(back.user(), saved.user());
    // Compares the whole set, rules and folders included, not just the three fields above.
    EXPECT_TRUE(back == saved) << saved.name();
  }
  EXPECT_EQ(loaded.sets().sets[0].rules()[3].names, (std::vector<std::string>{"My File", "data"}));
  EXPECT_EQ(loaded.sets().exclusions, store_.sets().exclusions);
  EXPECT_EQ(loaded.file_system().ListPathsByState(2, -1), store_.file_system().ListPathsByState(2, -1));
  // The stored names quote the one that holds a space and leave the other bare.
  EXPECT_NE(Dump().find("|1|4|0|\"My File\" data|"), std::string::npos) << Dump();

  // Saving again rewrites the same rows (under new ids).
  std::string first = Dump();
  ASSERT_TRUE(SaveConfiguration(store_));
  // A second save must yield exactly the same rows.
  EXPECT_EQ(Dump(), first);
}

TEST_F(SaveConfigurationTest, FoldersStoreWhetherTheSetIncludesThem) {
  ConfigurationSnapshot snapshot;
  // Only FOLDER_SELECTED_EXCEPT and FOLDER_INCLUDED are expected with include 1; the dump keeps
  // the given order, so each flag is checked by position.
  snapshot.sets.push_back(SavedSet{"s", false, true,
                                   {{"C:\\5", FOLDER_SELECTED_EXCEPT}, {"C:\\6", FOLDER_CONTENTS_INCLUDED},
                                    {"C:\\3", FOLDER_SELECTED_PARTIAL}, {"C:\\0", FOLDER_EXCLUDED},
                                    {"C:\\7", FOLDER_INCLUDED}},
                                   {}});
  ASSERT_TRUE(SaveConfiguration(snapshot));
  EXPECT_NE(Dump().find("s|1|C:\\5|\ns|0|C:\\6|\ns|0|C:\\3|\ns|0|C:\\0|\ns|1|C:\\7|\n"),
            std::string::npos)
      << Dump();

  // An empty list empties the set tables; the file-system rows are the tree's.
  ConfigurationSnapshot empty;
  // Only a file-system row is given, so every set table dumps empty.
  empty.file_system = {{"C:\\top", FOLDER_INCLUDED}};
  ASSERT_TRUE(SaveConfiguration(empty));
  EXPECT_EQ(Dump(), "7|C:\\top|\n--\n--\n--\n--\n--\n");
}

// A rule whose stored date could not be read (loaded as the unreadable date) must not keep
// every later save from succeeding: it is stored empty, which loads back the same.
TEST_F(SaveConfigurationTest, ARuleDateThatCannotBeReadIsNamedAndTheRestIsSaved) {
  // The bad date goes on the empty set, so the Documents set must still load back unchanged.
  store_.sets().sets[1].rules().push_back(Rule::Date(true, RULE_CREATED, OP_BEFORE, kInvalidRuleDate, 0));
  testing::LogCapture log;
  ASSERT_TRUE(SaveConfiguration(store_));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error: A rule of backup set \"Empty\" has a date that "
                                                  "cannot be read; it is saved without it"});
  ConfigurationStore loaded;
  ASSERT_EQ(loaded.sets().sets.size(), 2u);
  EXPECT_TRUE(loaded.sets().sets[0] == store_.sets().sets[0]);
  ASSERT_EQ(loaded.sets().sets[1].rules().size(), 1u);
  // The unreadable date loads back as kInvalidRuleDate, and the rule's type is kept.
  EXPECT_EQ(loaded.sets().sets[1].rules()[0].start_date, kInvalidRuleDate);
  EXPECT_EQ(loaded.sets().sets[1].rules()[0].type, RULE_CREATED);
}

TEST_F(SaveConfigurationTest, AFailedSaveLeavesTheFileAsItWas) {
  ASSERT_TRUE(SaveConfiguration(store_));
  std::string before = Dump();
  // A change not yet saved, which the failing save must not write.
  store_.file_system().SetState(Path("elsewhere"), FOLDER_INCLUDED);
  // A file another process holds: the save waits its time-out, fails and changes nothing.
  SqlDatabase holder;
  holder.Open(ConfigurationStore::FilePath());
  holder.Execute("BEGIN EXCLUSIVE");
  {
    platform::FakeClock clock;
    platform::ScopedClockOverride use(clock);
    // The fake clock is in place only for the save that is expected to fail.
    EXPECT_FALSE(SaveConfiguration(store_));
  }
  holder.Execute("COMMIT");
  EXPECT_EQ(Dump(), before);
}

TEST_F(SaveConfigurationTest, AMissingOrDamagedFileIsMadeForOwnerAndGroupOnly) {
  testing::LogCapture log;
  fs::remove(ConfigurationStore::FilePath());
  // With a umask of 0, the permissions checked below are exactly the ones the save sets.
  mode_t old_mask = umask(0);
  bool saved = SaveConfiguration(store_);
  umask(old_mask);
  ASSERT_TRUE(saved);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error: Missing table in configuration"});
  EXPECT_EQ(fs::status(ConfigurationStore::FilePath()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write);
  std::string saved_rows = Dump();

  log.Clear();
  // 4096 bytes that are not a database stand for a damaged file; the save logs it and writes the
  // same rows again.
  testing::WriteFileOrDie(ConfigurationStore::FilePath(), std::string(4096, 'z'));
  ASSERT_TRUE(SaveConfiguration(store_));
  EXPECT_TRUE(log.Contains("Configuration is not a database")) << log.Lines().back();
  EXPECT_EQ(Dump(), saved_rows);
}

}  // namespace
}  // namespace zarn
