/*
 * Tests WriteBackupHistory against a fresh state database: SetUp creates it through
 * OpenStateDatabase, and each test reads the history, history_details and history_files tables
 * back through its own SqlDatabase connection. A fake clock fixes "now" at kNowMs for the whole
 * fixture, so new entries are stamped with it, and moving the clock steers which runs the purge
 * removes. The tests check the assigned backup_id, dates stored as seconds, file names shared
 * between runs, the purge of old runs, and that a failed write leaves none of the run behind.
 */
#include "core/backup_history_writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/state_database.h"
#include "platform/clock.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// 2'300'000'000 seconds is past 2^31, so any 32-bit seconds value would wrap here.
constexpr int64_t kNowMs = 2'300'000'000'000;  // beyond 2038
constexpr int64_t kDaySeconds = 86'400;

class BackupHistoryWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::LogCapture quiet;
    // The database must exist before db_ opens it; the quiet capture keeps its log lines out of
    // the test output.
    ASSERT_TRUE(OpenStateDatabase());
    db_.Open(StateDatabasePath());
  }
  // patch_size is always half of file_size and the three times are fixed, so the checks below
  // derive every expected column from the size alone.
  static HistoryDetail Detail(const std::string& path, uint32_t flags, int64_t size) {
    HistoryDetail d;
    d.path = path;
    d.flags = flags;
    d.patch_size = size / 2;
    d.file_size = size;
    d.prepare_time = 11;
    d.send_time = 12;
    d.mtime = 13;
    return d;
  }
  // Details are keyed by path, so adding a path twice to one entry keeps only the last detail.
  void Add(HistoryEntry& entry, const HistoryDetail& detail) {
    entry.details[detail.path] = detail;
  }
  int Count(const std::string& table) { return db_.QueryInt("select count(*) from " + table); }

  testing::TempDataFolder data_;
  platform::FakeClock clock_{kNowMs};
  // Declared after clock_ so the clock exists when the override takes it; both are in place before
  // SetUp runs.
  platform::ScopedClockOverride use_clock_{clock_};
  SqlDatabase db_;
};

TEST_F(BackupHistoryWriterTest, NewEntryIsStampedNowAndRunWithoutDetailsWritesOneRow) {
  // A new entry takes both dates from the fake clock; backup_id stays 0 until a write sets it to
  // the new row's id, 1 for the first run here.
  HistoryEntry entry;
  EXPECT_EQ(entry.start.GetUnixMs(), kNowMs);
  EXPECT_EQ(entry.end.GetUnixMs(), kNowMs);
  EXPECT_EQ(entry.backup_id, 0);
  entry.result = -9;
  entry.files = 3;
  // 5 << 33 is past 32 bits, so a narrower size column would show here.
  entry.size = int64_t{5} << 33;
  ASSERT_TRUE(WriteBackupHistory(entry));
  EXPECT_EQ(entry.backup_id, 1);
  SqlResultSet row =
      db_.Query("SELECT backup_id,start_date,end_date,result,files,size FROM history");
  ASSERT_TRUE(row.Next());
  EXPECT_EQ(row.GetInt64(0), 1);
  EXPECT_EQ(row.GetInt64(1), kNowMs / 1000);  // 64-bit seconds, no 2038 cut-off
  EXPECT_EQ(row.GetInt64(2), kNowMs / 1000);
  EXPECT_EQ(row.GetInt(3), -9);
  EXPECT_EQ(row.GetInt64(4), 3);
  EXPECT_EQ(row.GetInt64(5), int64_t{5} << 33);
  EXPECT_EQ(Count("history_details"), 0);
  EXPECT_EQ(Count("history_files"), 0);
}

TEST_F(BackupHistoryWriterTest, DetailsReuseKnownFileNames) {
  HistoryEntry first;
  // 1 << 40 bytes checks that sizes are stored as 64-bit values.
  Add(first, Detail("C:\\a.txt", HISTORY_ENCODED | HISTORY_TRANSFERRED, int64_t{1} << 40));
  ASSERT_TRUE(WriteBackupHistory(first));
  HistoryEntry second;
  Add(second, Detail("C:\\a.txt", HISTORY_FAILED, 7));
  Add(second, Detail("C:\\b.txt", HISTORY_SNAPSHOT_FAILED, 8));
  ASSERT_TRUE(WriteBackupHistory(second));
  EXPECT_EQ(second.backup_id, 2);
  // C:\a.txt is used by both runs but stored once, so two names in all.
  EXPECT_EQ(Count("history_files"), 2);
  SqlResultSet rows = db_.Query(
      "SELECT filename,flags,patch_size,file_size,prepare_time,send_time,mtime,backup_id "
      "FROM history_details INNER JOIN history_files USING(file_id) ORDER BY id");
  struct Expected {
    const char* name;
    uint32_t flags;
    int64_t size;
    int64_t backup_id;
  } expected[] = {{"C:\\a.txt", 0x1000003, int64_t{1} << 40, 1},
                  {"C:\\a.txt", 0x1000200, 7, 2},
                  {"C:\\b.txt", 0x1000800, 8, 2}};
  std::vector<std::string> seen;
  while (rows.Next()) {
    std::string name = rows.GetText(0);
    // Rows are matched by name and backup_id, since the same name belongs to both runs.
    auto it = std::find_if(std::begin(expected), std::end(expected), [&](const Expected& e) {
      return name == e.name && rows.GetInt64(7) == e.backup_id;
    });
    ASSERT_NE(it, std::end(expected)) << name;
    EXPECT_EQ(static_cast<uint32_t>(rows.GetInt(1)), it->flags);
    EXPECT_EQ(rows.GetInt64(2), it->size / 2);
    EXPECT_EQ(rows.GetInt64(3), it->size);
    EXPECT_EQ(rows.GetInt64(4), 11);
    EXPECT_EQ(rows.GetInt64(5), 12);
    EXPECT_EQ(rows.GetInt64(6), 13);
    seen.push_back(name);
  }
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(BackupHistoryWriterTest, OldRunsArePurgedWithTheirDetailsAndUnusedNames) {
  // The run 15 days back is purged by the write at kNowMs while the one 13 days back stays, so the
  // age limit lies between them.
  const int64_t old_ms = kNowMs - 15 * kDaySeconds * 1000;
  const int64_t recent_ms = kNowMs - 13 * kDaySeconds * 1000;
  clock_.SetNowUnixMs(old_ms);
  HistoryEntry old_run;
  Add(old_run, Detail("C:\\only-old", HISTORY_ENCODED, 1));
  Add(old_run, Detail("C:\\shared", HISTORY_ENCODED, 1));
  ASSERT_TRUE(WriteBackupHistory(old_run));
  clock_.SetNowUnixMs(recent_ms);
  HistoryEntry recent;
  Add(recent, Detail("C:\\shared", HISTORY_ENCODED, 1));
  ASSERT_TRUE(WriteBackupHistory(recent));
  HistoryEntry undated;
  // A default start and a negative end are both stored as -1, as the count below checks.
  undated.start = DateTime();
  undated.end = DateTime::FromUnixMs(-5000);
  ASSERT_TRUE(WriteBackupHistory(undated));
  EXPECT_EQ(Count("history"), 3);
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM history WHERE start_date=-1 AND end_date=-1"), 1);

  clock_.SetNowUnixMs(kNowMs);
  HistoryEntry now;
  ASSERT_TRUE(WriteBackupHistory(now));
  // Only the recent run and the new one remain: the -1-dated run is purged with the old one.
  SqlResultSet rows = db_.Query("SELECT start_date FROM history ORDER BY start_date");
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.GetInt64(0), recent_ms / 1000);
  ASSERT_TRUE(rows.Next());
  EXPECT_EQ(rows.GetInt64(0), kNowMs / 1000);
  EXPECT_FALSE(rows.Next());
  // Only the recent run's detail is left; "only-old" loses its name row because no detail refers
  // to it, while "shared" keeps its own.
  EXPECT_EQ(Count("history_details"), 1);
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM history_files WHERE filename='C:\\shared'"), 1);
  EXPECT_EQ(Count("history_files"), 1);
}

TEST_F(BackupHistoryWriterTest, FailedWriteLeavesNothingOfTheRun) {
  HistoryEntry earlier;
  ASSERT_TRUE(WriteBackupHistory(earlier));
  // Every detail insert now aborts, so the write fails after the history row would already have
  // been added.
  db_.Execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON history_details "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  HistoryEntry entry;
  entry.result = 4;
  Add(entry, Detail("C:\\a", HISTORY_ENCODED, 1));
  testing::LogCapture log;
  EXPECT_FALSE(WriteBackupHistory(entry));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Error: Failed to save history (19: DB_CONSTRAINT[19]: refused)"});
  // The entry in memory keeps its result and details after the failure.
  EXPECT_EQ(entry.result, 4);
  EXPECT_EQ(entry.details.size(), 1u);
  // Only the earlier run is stored, and no file name of the failed run survives.
  EXPECT_EQ(Count("history"), 1);
  EXPECT_EQ(Count("history_files"), 0);
}

TEST_F(BackupHistoryWriterTest, LockedDatabaseFailsAfterTheBusyTimeOut) {
  SqlDatabase holder;
  holder.Open(StateDatabasePath());
  // While holder's transaction is open the write waits out the busy time-out and fails with
  // DB_BUSY; after Commit the same entry writes.
  holder.Begin();
  HistoryEntry entry;
  testing::LogCapture log;
  EXPECT_FALSE(WriteBackupHistory(entry));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Error: Failed to save history (5: DB_BUSY[5]: database is locked)"});
  holder.Commit();
  EXPECT_TRUE(WriteBackupHistory(entry));
}

}  // namespace
}  // namespace zarn
