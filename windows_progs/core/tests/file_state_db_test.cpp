/*
 * Tests FileStateDb, which keeps one integer state for each exact path in the file_states table of
 * the state database. SetUp opens that database inside a temporary data folder. Rows reads the
 * table through a second connection, so the checks see committed rows. Synchronize rebuilds the
 * table from a manifest and a BackupSetPaths selection, and notes each selected path's earlier
 * state in the set; ReadStates only does the noting. The failure tests use a dropped table, a
 * refusing trigger, a held write lock and a missing data folder. Each failure must be logged and
 * come back as false, nullopt or the unknown state, never as data.
 */
#include "core/file_state_db.h"

#include <gtest/gtest.h>

#include <map>

#include "core/manifest.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "platform/clock.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

FileVersion Live() { return FileVersion(100, 90, 80, 10, -1, "d", 10, 0); }
// Used as the latest manifest version of paths the Synchronize test treats as deleted; it carries
// kEmptyManifestHash where Live carries "d".
FileVersion Deletion() { return FileVersion(200, 190, 0, -1, 0, kEmptyManifestHash, 0, 0); }

class FileStateDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ScopedLogSuppressor quiet;  // the first check reports the new file as invalid
    ASSERT_TRUE(OpenStateDatabase());
  }

  std::map<std::string, int> Rows() {
    SqlDatabase db;
    // Opens its own connection, so the rows are read independently of the FileStateDb object under
    // test; the map orders them by path.
    OpenStateDatabaseConnection(db);
    SqlResultSet rows = db.Query("SELECT filename,state FROM file_states");
    std::map<std::string, int> out;
    while (rows.Next()) out[rows.GetColumnText(0)] = rows.GetInt(1);
    return out;
  }
  // Keyed by path, so the result compares equal whatever order the set iterates in.
  static std::map<std::string, int> Noted(const BackupSetPaths& set) {
    std::map<std::string, int> noted;
    for (const BackupSetPaths::Entry& entry : set) {
      noted[std::string(entry.path)] = entry.value.state;
    }
    return noted;
  }
  bool Synchronize(const Manifest& manifest, std::initializer_list<std::string_view> selected) {
    BackupSetPaths set(selected);
    return states_.Synchronize(manifest, set);
  }
  void Seed(const std::map<std::string, int>& rows) {
    // A failed ASSERT_TRUE returns only from this helper, so the test goes on with the rows seeded
    // so far.
    for (const auto& [path, state] : rows) ASSERT_TRUE(states_.SetState(path, state));
  }

  testing::TempDataFolder data_;
  FileStateDb states_;
};

TEST_F(FileStateDbTest, SingleStates) {
  EXPECT_EQ(states_.GetState("C:\\a"), FILE_STATE_UNKNOWN);
  EXPECT_TRUE(states_.SetState("C:\\a", FILE_STATE_TRACKED));
  EXPECT_EQ(states_.GetState("C:\\a"), FILE_STATE_TRACKED);
  EXPECT_TRUE(states_.SetState("C:\\a", FILE_STATE_PENDING));
  EXPECT_EQ(states_.GetState("C:\\a"), FILE_STATE_PENDING);
  // Lookups compare paths exactly, case included.
  EXPECT_EQ(states_.GetState("C:\\A"), FILE_STATE_UNKNOWN);  // another file
}

TEST_F(FileStateDbTest, StatesOfManyPathsAtOnceComeInTheListsOrder) {
  ASSERT_TRUE(states_.SetStates({"C:\\a", "C:\\b"}, FILE_STATE_TRACKED));
  ASSERT_TRUE(states_.SetState("C:\\c", FILE_STATE_FULL));
  // One answer per requested path, in request order: the repeated "C:\a" is answered twice, and
  // paths without a row give FILE_STATE_UNKNOWN.
  EXPECT_EQ(states_.GetStates({"C:\\a", "C:\\c", "C:\\A", "C:\\d", "C:\\a"}),
            (std::vector<uint8_t>{FILE_STATE_TRACKED, FILE_STATE_FULL, FILE_STATE_UNKNOWN,
                                  FILE_STATE_UNKNOWN, FILE_STATE_TRACKED}));
  EXPECT_EQ(states_.GetStates({}), std::vector<uint8_t>{});
}

// Every path of the set gets the state of its row, found again after a second reading; rows of
// other paths and erased paths are left alone.
TEST_F(FileStateDbTest, StatesAreNotedBesideTheSetsPaths) {
  Seed({{"C:\\a", FILE_STATE_TRACKED}, {"C:\\c", FILE_STATE_FULL}, {"C:\\gone", FILE_STATE_PENDING},
        {"C:\\x", FILE_STATE_TRACKED}});
  BackupSetPaths set{"C:\\a", "C:\\c", "C:\\A", "C:\\x"};
  // Erased entries are skipped both by ReadStates and by Noted, so "C:\x" is absent although it
  // has a row.
  set.Erase("C:\\x");
  ASSERT_TRUE(states_.ReadStates(set));
  const std::map<std::string, int> expected = {
      {"C:\\a", FILE_STATE_TRACKED}, {"C:\\c", FILE_STATE_FULL}, {"C:\\A", FILE_STATE_UNKNOWN}};
  EXPECT_EQ(Noted(set), expected);
  ASSERT_TRUE(states_.Remove({"C:\\c"}));
  ASSERT_TRUE(states_.ReadStates(set));
  EXPECT_EQ(Noted(set).at("C:\\c"), FILE_STATE_UNKNOWN);  // nothing kept from the last reading
}

TEST_F(FileStateDbTest, ListsCountsRemovalAndReset) {
  // An empty list is a successful no-op.
  EXPECT_TRUE(states_.SetStates({}, FILE_STATE_TRACKED));
  EXPECT_TRUE(states_.SetStates({"C:\\a", "C:\\b", "C:\\B"}, FILE_STATE_TRACKED));
  EXPECT_TRUE(states_.SetStates({"C:\\c"}, FILE_STATE_PENDING));
  // "C:\b" and "C:\B" are distinct rows, so three paths are tracked.
  EXPECT_EQ(states_.CountByState(FILE_STATE_TRACKED), 3);
  EXPECT_EQ(states_.ListByState(FILE_STATE_TRACKED), (PathSet{"C:\\a", "C:\\b", "C:\\B"}));
  EXPECT_EQ(states_.ListByState(FILE_STATE_FULL), PathSet{});

  // Removing a path that has no row is not an error.
  EXPECT_TRUE(states_.Remove({"C:\\b", "C:\\missing"}));
  // Raw stored values: FILE_STATE_TRACKED is 1 and FILE_STATE_PENDING is 2.
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"C:\\a", 1}, {"C:\\B", 1}, {"C:\\c", 2}}));

  // The reset moves every row, whatever its state, to FILE_STATE_FULL: after the removal three
  // rows are left, and all three are FULL.
  EXPECT_TRUE(states_.ResetFileStates());
  EXPECT_EQ(states_.CountByState(FILE_STATE_FULL), 3);
  states_.Vacuum();
}

TEST_F(FileStateDbTest, Synchronize) {
  Manifest manifest;
  manifest.AddVersion("C:\\live_selected", Live());
  manifest.AddVersion("C:\\live_unselected", Live());
  manifest.AddVersion("C:\\deleted_unselected", Live());
  manifest.AddVersion("C:\\deleted_unselected", Deletion());
  manifest.AddVersion("C:\\deleted_selected", Deletion());
  manifest.AddVersion("C:\\Case.txt", Live());
  Seed({{"C:\\live_selected", FILE_STATE_TRACKED},
        {"C:\\deleted_unselected", FILE_STATE_TRACKED},
        {"C:\\gone", FILE_STATE_TRACKED},
        {"C:\\selected_full", FILE_STATE_FULL},
        {"C:\\selected_pending", FILE_STATE_PENDING}});
  BackupSetPaths selected = {"C:\\live_selected",    "C:\\new",
                             "C:\\selected_full",    "C:\\deleted_selected",
                             "C:\\selected_pending", "C:\\case.txt"};
  testing::LogCapture log;
  // Expected outcome: here the only selected path that stays TRACKED is the one that was TRACKED;
  // every other selected path becomes FULL. An unselected path whose latest manifest version is
  // live becomes PENDING. The unselected rows deleted_unselected (latest version a deletion) and
  // gone (no manifest entry) are dropped.
  ASSERT_TRUE(states_.Synchronize(manifest, selected));
  EXPECT_EQ(Rows(), (std::map<std::string, int>{
                        {"C:\\live_selected", FILE_STATE_TRACKED},  // kept
                        {"C:\\live_unselected", FILE_STATE_PENDING},
                        {"C:\\new", FILE_STATE_FULL},
                        {"C:\\selected_full", FILE_STATE_FULL},
                        {"C:\\deleted_selected", FILE_STATE_FULL},
                        {"C:\\selected_pending", FILE_STATE_FULL},
                        // Exact paths: selecting case.txt neither keeps nor drops Case.txt.
                        {"C:\\case.txt", FILE_STATE_FULL},
                        {"C:\\Case.txt", FILE_STATE_PENDING},
                    }));
  // A successful synchronize logs nothing.
  EXPECT_TRUE(log.Lines().empty());
  // As the rows were before.
  EXPECT_EQ(Noted(selected), (std::map<std::string, int>{
                                 {"C:\\live_selected", FILE_STATE_TRACKED},
                                 {"C:\\new", FILE_STATE_UNKNOWN},
                                 {"C:\\selected_full", FILE_STATE_FULL},
                                 {"C:\\deleted_selected", FILE_STATE_UNKNOWN},
                                 {"C:\\selected_pending", FILE_STATE_PENDING},
                                 {"C:\\case.txt", FILE_STATE_UNKNOWN},
                             }));
}

TEST_F(FileStateDbTest, SynchronizeIntoEmptyTable) {
  // With no manifest and no rows, every selected path becomes a row of value 0, which is the FULL
  // that the Synchronize test gives new selected paths.
  ASSERT_TRUE(Synchronize(Manifest(), {"C:\\x", "C:\\y", "C:\\z"}));
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"C:\\x", 0}, {"C:\\y", 0}, {"C:\\z", 0}}));
}

TEST_F(FileStateDbTest, FailuresAreReportedNotTakenForResults) {
  ASSERT_TRUE(states_.SetState("C:\\a", FILE_STATE_TRACKED));
  {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    // The table is dropped through a separate connection, so every later statement of states_
    // fails with "no such table".
    db.Execute("DROP TABLE file_states");
  }
  testing::LogCapture log;
  // A failed listing is nullopt, not an empty set, so callers can tell a failure from having no
  // rows.
  EXPECT_EQ(states_.ListByState(FILE_STATE_TRACKED), std::nullopt);
  EXPECT_EQ(states_.GetState("C:\\a"), FILE_STATE_UNKNOWN);
  // GetState and CountByState have no failure value: they fall back to UNKNOWN and 0, and only the
  // log shows the error.
  EXPECT_EQ(states_.CountByState(FILE_STATE_TRACKED), 0);
  EXPECT_FALSE(states_.SetStates({"C:\\a"}, 1));
  EXPECT_FALSE(states_.Remove({"C:\\a"}));
  EXPECT_FALSE(states_.ResetFileStates());
  EXPECT_FALSE(Synchronize(Manifest(), {"C:\\a"}));
  BackupSetPaths set{"C:\\a"};
  EXPECT_FALSE(states_.ReadStates(set));
  // Error suffix format: the numeric code, then the code name with the same number in brackets,
  // then the database message.
  const std::string missing = " (1: DB_ERROR[1]: no such table: file_states)";
  // One line per failing call, in call order; the read operations share the "retrieve" message.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Error: Failed to retrieve file state" + missing,
                             "Error: Failed to retrieve file state" + missing,
                             "Error: Failed to retrieve file state" + missing,
                             "Error: Failed to change file states" + missing,
                             "Error: Failed to remove file state" + missing,
                             "Error: Failed to reset file states" + missing,
                             "Error: Failed to synchronize file states" + missing,
                             "Error: Failed to retrieve file state" + missing,
                         }));
}

TEST_F(FileStateDbTest, FailedSynchronizeLeavesTheTableAsItWas) {
  Seed({{"C:\\old", FILE_STATE_TRACKED}});
  {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    // Fails the transaction half-way: after the stale row is deleted, at the first insert.
    db.Execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON file_states BEGIN SELECT RAISE(ABORT,'no'); END");
  }
  testing::LogCapture log;
  EXPECT_FALSE(Synchronize(Manifest(), {"C:\\new"}));
  // The whole transaction rolls back, so the deletion of "C:\old" that came before the refused
  // insert is undone.
  EXPECT_EQ(Rows(), (std::map<std::string, int>{{"C:\\old", FILE_STATE_TRACKED}}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Error: Failed to synchronize file states (19: DB_CONSTRAINT[19]: no)"});
}

TEST_F(FileStateDbTest, LockedDatabaseGivesBusy) {
  // The fake clock makes the busy retries advance simulated time, so the test does not wait in
  // real time.
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  ASSERT_TRUE(states_.Open());
  SqlDatabase other;
  OpenStateDatabaseConnection(other);
  other.Begin();  // holds the write lock
  testing::LogCapture log;
  EXPECT_FALSE(states_.SetState("C:\\a", FILE_STATE_TRACKED));
  ASSERT_EQ(log.Lines().size(), 1u);
  // Only the prefix is compared, because the database's own message follows the code.
  EXPECT_EQ(log.Lines()[0].rfind("Error: Failed to change file states (5: DB_BUSY[5]: ", 0), 0u)
      << log.Lines()[0];
  // The writer keeps retrying for at least 60000 simulated milliseconds before reporting DB_BUSY.
  EXPECT_GE(clock.TotalSleptMs(), 60000);
  other.Rollback();
  // Once the other connection releases its lock, the same object writes again: the busy failure
  // does not leave it unusable.
  EXPECT_TRUE(states_.SetState("C:\\a", FILE_STATE_TRACKED));
}

TEST(FileStateDbOpenTest, NoDataFolderFailsEveryOperationWithOneLinePerOpen) {
  testing::TempRoot root;  // no registry values: no data folder
  platform::MemoryRegistry registry;
  platform::ScopedRegistryOverride use_registry(registry);
  testing::LogCapture log;
  // Never opened explicitly: each operation tries to open the database itself.
  FileStateDb states;
  EXPECT_EQ(states.ListByState(FILE_STATE_FULL), std::nullopt);
  EXPECT_EQ(states.GetState("C:\\a"), FILE_STATE_UNKNOWN);
  BackupSetPaths none;
  EXPECT_FALSE(states.Synchronize(Manifest(), none));
  // Three operations give three lines, one open failure each, with no extra line for the operation
  // itself.
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_EQ(log.Lines()[0].rfind("Error: Failed to open file-state db (14: ", 0), 0u)
      << log.Lines()[0];
}

}  // namespace
}  // namespace zarn
