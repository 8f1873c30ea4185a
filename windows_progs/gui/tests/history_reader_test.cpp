/*
 * Tests how backup history is read from the state database that SeedHistory fills. Runs come back
 * newest first and filtered by result, with optional per-run counts summed from their details.
 * Details load lazily, once per row. A missing database gives nothing and is not created, and a
 * locked one gives up after a short busy time-out, measured on a fake clock.
 */
#include "gui/history_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/sql_database.h"
#include "core/state_database.h"
#include "platform/clock.h"
#include "support/history_seed.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

using testing::SeedRun;

// file_size is twice patch_size, so backed-up sizes can be told apart from encoded and transferred
// ones.
HistoryDetail Detail(const std::string& path, uint32_t flags, int64_t patch) {
  HistoryDetail d;
  d.path = path;
  d.flags = flags;
  d.patch_size = patch;
  d.file_size = patch * 2;
  d.prepare_time = 5;
  d.send_time = 7;
  d.mtime = 9;
  return d;
}

class HistoryReaderTest : public ::testing::Test {
 protected:
  testing::TempDataFolder data_;
};

TEST_F(HistoryReaderTest, RunsNewestFirstByFilterWithCounts) {
  // Beyond 2038: times are 64-bit.
  const int64_t t = 4'000'000'000;
  // Each seeded run is start and end in seconds, then result, files, size and its details; the
  // reader returns the times in milliseconds.
  testing::SeedHistory({
      {t, t + 60, 0, 3, 3000,
       {Detail("C:\\a", HISTORY_ENCODED | HISTORY_TRANSFERRED, 100),
        Detail("C:\\b", HISTORY_ENCODED, 50), Detail("C:\\c", HISTORY_FAILED, 1000)}},
      {t + 100, t + 130, -9, 1, 10, {}},
      {t + 200, t + 260, 0, 0, 0, {}},
  });
  std::vector<HistoryRow> all = LoadHistory(HistoryFilter::kAll, true, -1);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].start_ms, (t + 200) * 1000);
  EXPECT_EQ(all[2].end_ms, (t + 60) * 1000);
  const HistoryRow& first = all[2];
  EXPECT_EQ(first.files, 3);  // the history's own figures, failed files included
  EXPECT_EQ(first.size, 3000);
  EXPECT_EQ(first.files_backed_up, 2);  // without the failed one
  EXPECT_EQ(first.size_backed_up, 2000);
  // Encoded and transferred sizes sum patch_size over the details that carry the flag: 100 + 50 =
  // 150, and 100.
  EXPECT_EQ(first.files_encoded, 2);
  EXPECT_EQ(first.size_encoded, 150);
  EXPECT_EQ(first.files_transferred, 1);
  EXPECT_EQ(first.size_transferred, 100);

  // The per-run queries of a limited load agree with the one-pass sums.
  std::vector<HistoryRow> one = LoadHistory(HistoryFilter::kSuccessful, true, 2);
  // kSuccessful keeps the two runs with result 0, newest first, so index 1 is the run that has
  // details.
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[1].files_encoded, 2);
  EXPECT_EQ(one[1].size_backed_up, 2000);
  std::vector<HistoryRow> plain = LoadHistory(HistoryFilter::kSuccessful, false, 2);
  EXPECT_EQ(plain[1].files_encoded, 0);  // no counts asked for
  EXPECT_EQ(plain[1].files_backed_up, 2);

  // Only the run with result -9 counts as failed here.
  std::vector<HistoryRow> failed = LoadHistory(HistoryFilter::kFailed, false, -1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].result, -9);
}

// Two runs that start within one second (a cancelled run and the next): the later one is newer.
TEST_F(HistoryReaderTest, RunsStartedInTheSameSecondAreNewestLastWritten) {
  const int64_t t = 1'800'000'000;
  testing::SeedHistory({{t, t, -9, 0, 0, {}}, {t, t + 1, 10, 0, 0, {}}});
  // Both filters must order runs with equal start times by which row was written last.
  for (HistoryFilter filter : {HistoryFilter::kFailed, HistoryFilter::kAll}) {
    std::vector<HistoryRow> newest = LoadHistory(filter, false, 1);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].result, 10);
  }
}

TEST_F(HistoryReaderTest, DetailsLoadOnceByPath) {
  std::vector<int64_t> ids = testing::SeedHistory(
      {{100, 200, 0, 2, 20, {Detail("C:\\x\\one.txt", HISTORY_ENCODED, 10), Detail("C:\\two", 0, 10)}}});
  std::vector<HistoryRow> rows = LoadHistory(HistoryFilter::kAll, false, -1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].details_loaded);
  // The details are keyed by path and kept in the row.
  const auto& details = LoadHistoryDetails(rows[0]);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details.at("C:\\x\\one.txt").flags, HISTORY_ENCODED);
  EXPECT_EQ(details.at("C:\\two").send_time, 7);
  // A second call does not read again.
  testing::SeedHistory({{300, 400, 0, 0, 0, {}}});
  // The second call returns the same map object, so the new seeding was not read.
  EXPECT_EQ(&LoadHistoryDetails(rows[0]), &details);
}

TEST_F(HistoryReaderTest, MissingDatabaseIsNeverCreatedAndGivesNothing) {
  testing::LogCapture log;
  EXPECT_TRUE(LoadHistory(HistoryFilter::kAll, true, -1).empty());
  // Loading must not create the state database file as a side effect of opening it.
  EXPECT_FALSE(std::filesystem::exists(StateDatabasePath()));
  EXPECT_TRUE(log.Contains("Error: Failed to load history ("));
  EXPECT_TRUE(LoadHistory(HistoryFilter::kSuccessful, false, 1).empty());
}

TEST_F(HistoryReaderTest, ALockedDatabaseGivesUpAfterTheShortTimeOut) {
  testing::SeedHistory({{100, 200, 0, 1, 1, {}}});
  platform::FakeClock clock;
  platform::ScopedClockOverride use(clock);
  SqlDatabase writer;
  writer.Open(StateDatabasePath());
  // An exclusive transaction on a second connection blocks the reader; the failure is logged, and
  // the fake clock's total sleep shows the wait stayed under three seconds.
  writer.Execute("BEGIN EXCLUSIVE");
  testing::LogCapture log;
  EXPECT_TRUE(LoadHistory(HistoryFilter::kAll, true, -1).empty());
  EXPECT_TRUE(log.Contains("Failed to load history (5: "));
  EXPECT_LT(clock.TotalSleptMs(), 3000);  // kHistoryBusyTimeoutMs, not a minute
  writer.Execute("ROLLBACK");
}

}  // namespace
}  // namespace zarn
