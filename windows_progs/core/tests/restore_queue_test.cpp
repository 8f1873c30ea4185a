/*
 * Tests RestoreQueue on a real state database in a temporary data folder, with a fake clock fixed
 * at kNow and log lines captured. The fixture writes requests and file rows straight into the
 * restores and restore_files tables, then runs short-lived queues. A queue's work is committed
 * only when it ends, so each database check comes after the scope or reset that ends the queue.
 * The tests cover which request Next takes, how its rows map to RestoreItem, resuming, Pending,
 * marking files and requests done, the lookup index, and failures.
 */
#include "core/restore_queue.h"

#include <gtest/gtest.h>

#include "core/sql_database.h"
#include "core/state_database.h"
#include "platform/clock.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// The fake clock below runs in milliseconds (kNow * 1000); start and end stamps read back from the
// database as kNow, in seconds.
constexpr int64_t kNow = 2'300'000'000;  // seconds, beyond 2038

// One restore_files row as AddRequest inserts it; restore_time is a pointer so that null binds SQL
// NULL, an unrestored file, while any pointed-to value, even 0, marks the file restored.
struct FileRow {
  std::string manifest_path;
  std::string target_path;
  int64_t size = 0;
  int64_t timestamp = 0;
  int64_t ctime = 0;
  int64_t attributes = 0;
  bool overwrite = false;
  const int64_t* restore_time = nullptr;
};

class RestoreQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::LogCapture quiet;
    // db_ is a second connection to the same file, so it sees only what a queue has committed.
    ASSERT_TRUE(OpenStateDatabase());
    db_.Open(StateDatabasePath());
  }
  // Inserts a request the way the shell extension does; gives its id.
  int64_t AddRequest(int64_t request_time, const std::string& machine, const char* key,
                     const std::vector<FileRow>& files = {}) {
    // start_time and end_time stay NULL, which leaves the request unstarted; ids come from the row
    // id, so they rise in insertion order whatever request_time is.
    SqlStatement request = db_.Prepare(
        "INSERT INTO restores(request_time,machine_id,machine_alias,encryption_key)"
        " VALUES(?,?,'alias',?)");
    request.Bind(1, request_time);
    request.Bind(2, machine);
    request.Bind(3, std::string(key));
    request.Execute();
    int64_t id = db_.GetLastRowId();
    SqlStatement file = db_.Prepare(
        "INSERT INTO restore_files(restore_id,restore_time,manifest_path,file_size,timestamp,"
        "ctime,attributes,target_path,overwrite) VALUES(?,?,?,?,?,?,?,?,?)");
    for (const FileRow& f : files) {
      // Reset lets one prepared statement insert every row; the request id was read above, before
      // any file insert could change the last row id.
      file.Reset();
      file.Bind(1, id);
      if (f.restore_time)
        file.Bind(2, *f.restore_time);
      else
        file.BindNull(2);
      file.Bind(3, f.manifest_path);
      file.Bind(4, f.size);
      file.Bind(5, f.timestamp);
      file.Bind(6, f.ctime);
      file.Bind(7, f.attributes);
      file.Bind(8, f.target_path);
      file.Bind(9, f.overwrite ? 1 : 0);
      file.Execute();
    }
    return id;
  }
  // Each call uses a fresh queue that ends on return, which commits its start stamp; machine and
  // key are discarded.
  bool TakeNext(RestoreItemArray& items, int64_t& id) {
    std::string machine, key;
    RestoreQueue queue;
    return queue.Next(items, machine, key, id);
  }

  // Members are destroyed in reverse order, so db_ closes and the clock override ends before data_
  // removes the folder.
  testing::TempDataFolder data_;
  platform::FakeClock clock_{kNow * 1000};
  platform::ScopedClockOverride use_clock_{clock_};
  SqlDatabase db_;
  testing::LogCapture log_;
};

TEST_F(RestoreQueueTest, NothingToTakeWritesNothing) {
  RestoreItemArray items;
  int64_t id = 5;
  // An empty table yields false and resets id from 5 to 0.
  EXPECT_FALSE(TakeNext(items, id));
  EXPECT_EQ(id, 0);
  int64_t ended = AddRequest(1, "m", "");
  // A request that already has an end time is not taken and gets no start stamp.
  db_.Execute("UPDATE restores SET end_time=2");
  EXPECT_FALSE(TakeNext(items, id));
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM restores WHERE start_time IS NOT NULL"), 0);
  // The first request in a fresh database gets id 1, which the other tests query by.
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RestoreQueueTest, TakesSmallestUnfinishedIdAndMapsItsFiles) {
  const int64_t done_ms = 1234;
  // 3 << 32 is 12884901888, past 32 bits, so file_size must come back as a 64-bit value.
  const int64_t big = int64_t{3} << 32;
  // Tuple fields follow FileRow: manifest, target, size, timestamp, ctime, attributes, overwrite,
  // then a restore time; only the second row is already restored.
  int64_t first = AddRequest(900, "machine-1", "secret-key",
                             {{"C:\\a", "D:\\a", big, kNow + 1, kNow + 2, 0x21, true},
                              {"C:\\b", "C:\\b", 2, 3, 0, 0, false, &done_ms}});
  int64_t second = AddRequest(100, "machine-2", "");  // requested earlier, larger id

  RestoreItemArray items;
  std::string machine, key;
  int64_t id = 0;
  {
    RestoreQueue queue;
    ASSERT_TRUE(queue.Next(items, machine, key, id));
  }
  EXPECT_EQ(id, first);
  EXPECT_EQ(machine, "machine-1");
  EXPECT_EQ(key, "secret-key");
  ASSERT_EQ(items.size(), 2u);
  const RestoreItem& a = items[0];
  EXPECT_EQ(a.GetManifestPath(), "C:\\a");
  EXPECT_EQ(a.GetTargetPath(), "D:\\a");
  EXPECT_EQ(a.GetFileSize(), big);
  EXPECT_EQ(a.GetTimestamp(), kNow + 1);
  EXPECT_EQ(a.GetCreationTime(), kNow + 2);
  EXPECT_EQ(a.GetAttributes(), 0x21u);
  EXPECT_TRUE(a.GetOverwrite());
  EXPECT_FALSE(a.IsRestored());
  EXPECT_FALSE(a.IsResumed());
  EXPECT_TRUE(items[1].IsRestored());
  EXPECT_EQ(items[1].GetRestoreTime(), done_ms);
  EXPECT_FALSE(items[1].GetOverwrite());
  // The start stamp is committed (64-bit seconds).
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM restores WHERE start_time IS NULL"), 1);
  {
    SqlResultSet started = db_.Query("SELECT start_time FROM restores WHERE restore_id=1");
    ASSERT_TRUE(started.Next());
    EXPECT_EQ(started.GetInt64(0), kNow);
  }  // an open cursor holds a read lock that would keep the next commit waiting

  // Until it ends, the same request is taken again: what it had not recorded may be in place.
  ASSERT_TRUE(TakeNext(items, id));
  EXPECT_EQ(id, first);
  // Taken a second time, an item with no restore time is flagged resumed; the item already
  // restored is not.
  EXPECT_TRUE(items[0].IsResumed());
  EXPECT_FALSE(items[1].IsResumed());
  std::vector<int64_t> pending;
  {
    RestoreQueue queue;
    ASSERT_TRUE(queue.Pending(pending));
  }
  // Pending lists the unfinished request ids in ascending order, the started one included.
  EXPECT_EQ(pending, (std::vector<int64_t>{first, second}));
  {
    RestoreQueue queue;
    // The result code is stored as given, here -9, together with an end stamp.
    EXPECT_TRUE(queue.MarkDone(first, -9));
  }
  {
    RestoreQueue queue;
    ASSERT_TRUE(queue.Next(items, machine, key, id));
  }
  EXPECT_EQ(id, second);
  EXPECT_EQ(key, "");
  // A request with no file rows still counts: Next returns true with an empty array and an empty
  // key.
  EXPECT_TRUE(items.empty());
  SqlResultSet ended = db_.Query("SELECT end_time, result FROM restores WHERE restore_id=1");
  ASSERT_TRUE(ended.Next());
  EXPECT_EQ(ended.GetInt64(0), kNow);
  EXPECT_EQ(ended.GetInt(1), -9);
}

TEST_F(RestoreQueueTest, MarkFileDoneRecordsOneRowPerItem) {
  // Two rows share the manifest path C:\same, so marking by path has to choose between them.
  int64_t id = AddRequest(1, "m", "",
                          {{"C:\\same", "C:\\v1"}, {"C:\\same", "C:\\v2"}, {"C:\\other", "C:\\o"}});
  RestoreItem same("C:\\same", "C:\\moved", 0, false, 0, 0, 0);
  // 1 << 35 is 34359738368, which checks that restore_time keeps 64 bits.
  same.SetRestored(int64_t{1} << 35);
  {
    RestoreQueue queue;
    // Each mark of the same path records a row of that path not yet recorded, the first call the
    // first row and the second call the next; both end up with the item's target.
    EXPECT_TRUE(queue.MarkFileDone(id, same));
    EXPECT_TRUE(queue.MarkFileDone(id, same));
    RestoreItem missing("C:\\missing", "x", 0, false, 0, 0, 0);
    EXPECT_FALSE(queue.MarkFileDone(id, missing));
    EXPECT_FALSE(queue.MarkFileDone(id + 1, same));
    // Not marked restored: the time is cleared, the target still recorded.
    RestoreItem other("C:\\other", "C:\\o2", 0, false, 0, 0, 0);
    EXPECT_TRUE(queue.MarkFileDone(id, other));
    // MarkDone on an unknown request fails and logs the third line below.
    EXPECT_FALSE(queue.MarkDone(id + 1, 0));
  }
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "Error: Error marking restore file complete didn't find restore file.",
                "Error: Error marking restore file complete didn't find restore file.",
                "Error: Error marking restore complete didn't find restore."}));
  {
    SqlResultSet rows = db_.Query(
        "SELECT manifest_path, target_path, restore_time FROM restore_files ORDER BY rowid");
    struct Expected {
      const char* target;
      int64_t restore_time;  // -1: NULL
    } expected[] = {
        {"C:\\moved", int64_t{1} << 35}, {"C:\\moved", int64_t{1} << 35}, {"C:\\o2", -1}};
    for (const Expected& e : expected) {
      ASSERT_TRUE(rows.Next());
      EXPECT_EQ(rows.GetText(1), e.target);
      // The second argument is returned for NULL, so -1 stands for an unrestored row.
      EXPECT_EQ(rows.GetInt64(2, -1), e.restore_time);
    }
  }
  log_.Clear();
  // A third item of a path whose rows are all recorded updates the first row again.
  {
    RestoreQueue queue;
    EXPECT_TRUE(queue.MarkFileDone(id, same));
  }
  EXPECT_TRUE(log_.Lines().empty());
}

// A database made before the index had none: the queue adds it, and a mark's row lookup uses
// it (reading the whole table per mark made a request of many files cost their square).
TEST_F(RestoreQueueTest, MarkingFindsItsRowThroughAnIndex) {
  { RestoreQueue queue; }
  // Opening and ending a queue above is enough to create the index on the existing table.
  SqlResultSet plan = db_.Query(
      "EXPLAIN QUERY PLAN SELECT rowid FROM restore_files WHERE restore_id = 1 AND "
      "manifest_path = 'C:\\a'");
  std::string steps;
  while (plan.Next()) steps += plan.GetText(3) + "\n";
  // Column 3 of SQLite's EXPLAIN QUERY PLAN is the step's detail text, which names any index used
  // and the columns it matches.
  EXPECT_NE(steps.find("INDEX"), std::string::npos) << steps;
  EXPECT_NE(steps.find("(restore_id=? AND manifest_path=?)"), std::string::npos)
      << steps;
}

TEST_F(RestoreQueueTest, WorkIsCommittedOnlyWhenTheQueueEnds) {
  int64_t id = AddRequest(1, "m", "", {{"C:\\a", "C:\\a"}});
  RestoreItem a("C:\\a", "C:\\a", 0, false, 0, 0, 0);
  a.SetRestored(5);
  // The queue is held by pointer so that it can be ended partway through the test.
  auto queue = std::make_unique<RestoreQueue>();
  ASSERT_TRUE(queue->MarkFileDone(id, a));
  // The mark succeeded, but db_ can't see it yet.
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM restore_files WHERE restore_time IS NULL"), 1);
  queue.reset();
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM restore_files WHERE restore_time IS NULL"), 0);
}

TEST_F(RestoreQueueTest, FailuresAreLoggedAndReportedAsFalse) {
  AddRequest(1, "m", "");
  // Dropping restore_files makes every file query fail while restores stays intact.
  db_.Execute("DROP TABLE restore_files");
  RestoreItemArray items;
  std::string machine, key;
  int64_t id = 7;
  {
    RestoreQueue queue;
    // Next fails, resets id from 7 to 0, and logs the SQL error.
    EXPECT_FALSE(queue.Next(items, machine, key, id));
    EXPECT_EQ(id, 0);
    // The queue stays usable after the failure.
    EXPECT_FALSE(queue.MarkFileDone(1, RestoreItem("p", "t", 0, false, 0, 0, 0)));
    // MarkDone touches only restores, so it still succeeds.
    EXPECT_TRUE(queue.MarkDone(1, 0));
  }
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "Error: Error retrieving restore information: DB_ERROR[1]: no such table: "
                "restore_files",
                "Error: Error marking restore file complete: DB_ERROR[1]: no such table: "
                "restore_files"}));
  // The failed Next rolled its start stamp back; MarkDone was committed.
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM restores WHERE start_time IS NULL"), 1);
  // Every request has an end time, so MarkDone's update survived the failed Next.
  EXPECT_EQ(db_.QueryInt("SELECT count(*) FROM restores WHERE end_time IS NULL"), 0);
}

TEST(RestoreQueueNoDatabaseTest, UnopenableDatabaseMakesEveryOperationFalse) {
  testing::TempRoot root;
  // An empty in-memory registry replaces the real one; with it the state database can't be opened,
  // as the log below shows.
  platform::MemoryRegistry registry;
  platform::ScopedRegistryOverride use(registry);
  testing::LogCapture log;
  RestoreQueue queue;
  RestoreItemArray items;
  std::string machine, key;
  int64_t id = 3;
  EXPECT_FALSE(queue.Next(items, machine, key, id));
  EXPECT_EQ(id, 0);
  EXPECT_FALSE(queue.MarkDone(1, 0));
  EXPECT_FALSE(queue.MarkFileDone(1, RestoreItem("p", "t", 0, false, 0, 0, 0)));
  // The open failure is logged once, though three operations failed.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Error: Failed to open state db for restores: DB_CANTOPEN[14]: "
                             "unable to open database file"});
}

}  // namespace
}  // namespace zarn
