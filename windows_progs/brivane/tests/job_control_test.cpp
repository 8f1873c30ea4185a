#include "brivane/job_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "brivane/read_rights_record.h"
#include "brivane/restore_intake.h"
#include "brivane/restore_ledger.h"
#include "brivane/restore_turns.h"
#include "core/counted_log_line.h"
#include "core/install_paths.h"
#include "core/pipe_message.h"
#include "core/restore_queue.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "engine_test_util.h"
#include "platform/clock.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

using testing::TickClock;
using testing::WaitUntil;

class JobControlTest : public ::testing::Test {
 protected:
  JobControlTest()
      : jobs_(status_,
              [this](MessageQueue&) {
                ++backups_;
                IdleUntilStopped();
              },
              [this](RestoreJob& job, MessageQueue&) {
                restored_as_ = job.requester;
                restored_id_ = job.restore_id;
                IdleUntilStopped();
                RestoreQueue().MarkDone(job.restore_id, RESULT_CANCELLED);
                RestoreLedger().Forget(job.restore_id);
              }) {}

  // A request as it comes on the restore pipe, from root (of another machine's backup) or, for
  // a member, of this machine's.
  int64_t AddRestoreRequest(const std::string& key_name, uint32_t uid = 0) {
    RestoreRequest request;
    request.machine_id = uid == 0 ? "m" : "";
    request.machine_alias = "alias";
    request.encryption_key = key_name;
    request.items.emplace_back("C:\\a.txt", "C:\\restored\\a.txt", 8, false, 0, 1, 0);
    if (uid != 0) {
      // The member's own file, as the engine read it when it backed it up.
      const std::vector<VersionRead> reads = {
          {"C:\\a.txt", ReadRights{uid, uid, 0600, false}, 8, 1}};
      ReadRightsRecord record;
      EXPECT_TRUE(record.RecordPending(1, reads) && record.Confirm(1, reads));
    }
    int64_t id = 0;
    EXPECT_EQ(AcceptRestoreRequest(request, uid, &id), RESULT_OK);
    return id;
  }
  // A key file in the configuration folder; its name.
  std::string UseKeyFile(const std::string& name) {
    const std::string config = data_.root().Under("var/lib/zarn/config");
    testing::WriteFileOrDie(config + "/" + name, "secret key");
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(),
                             *platform::ToWindowsPath(config));
    return name;
  }
  // Rows written straight into the shared database.
  int64_t InsertRows(const std::string& target) {
    SqlDatabase db;
    db.Open(StateDatabasePath());
    db.Execute(
        "INSERT INTO restores(request_time,machine_id,machine_alias,encryption_key,requester_uid)"
        " VALUES(1,'m','alias','',0)");
    const int64_t id = db.GetLastRowId();
    SqlStatement file = db.Prepare(
        "INSERT INTO restore_files(restore_id,manifest_path,file_size,timestamp,ctime,"
        "attributes,target_path,overwrite) VALUES(?,'C:\\a.txt',8,1,0,0,?,1)");
    file.Bind(1, id);
    file.Bind(2, target);
    file.Execute();
    return id;
  }
  // The restore notices on the status queue: start as 0, an end as its result.
  std::vector<int64_t> Notices() {
    std::vector<int64_t> notices;
    for (const std::unique_ptr<PipeMessageBase>& m : status_.PopAll()) {
      const auto& notice = static_cast<const PipeMessage&>(*m);
      if (notice.code == MSG_RESTORE_START) notices.push_back(0);
      if (notice.code == MSG_RESTORE_STOP) notices.push_back(notice.result);
    }
    return notices;
  }
  // Starts what may be started, then stops it at once.
  int64_t StartAndStop() {
    restored_id_ = 0;
    jobs_.StartPendingRestore();
    if (!jobs_.RestoreRunning()) return 0;
    EXPECT_TRUE(WaitUntil([&] { return restored_id_ != 0; }));
    jobs_.StopRestore();
    return restored_id_;
  }
  // Whether the request is still to be carried out.
  static bool Pending(int64_t id) {
    std::vector<int64_t> pending;
    return RestoreQueue().Pending(pending) &&
           std::find(pending.begin(), pending.end(), id) != pending.end();
  }
  int64_t Result(int64_t id) {
    SqlDatabase db;
    db.Open(StateDatabasePath());
    SqlStatement query = db.Prepare("SELECT result FROM restores WHERE restore_id = ?");
    query.Bind(1, id);
    SqlResultSet row = query.Query();
    return row.Next() ? row.GetInt64(0) : -999;
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
  TickClock clock_;
  platform::ScopedClockOverride use_clock_{clock_};
  MessageQueue status_;
  std::atomic<int> backups_{0};
  std::atomic<int64_t> restored_id_{0};
  std::optional<platform::UserIdentity> restored_as_;  // set before restored_id_
  JobControl jobs_;
};

TEST_F(JobControlTest, OneBackupAtATimeAndStopWaitsForItsEnd) {
  jobs_.StartBackup();
  jobs_.StartBackup();
  EXPECT_TRUE(jobs_.BackupRunning());
  jobs_.StopBackup();
  EXPECT_FALSE(jobs_.BackupRunning());
  jobs_.StopBackup();
  jobs_.StartBackup();  // the slot is free again
  EXPECT_TRUE(WaitUntil([&] { return backups_ == 2; }));
  jobs_.StopAll();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Warning: Attempted to start backup while already running",
                              "Warning: Attempted to stop backup while not running"}));
}

TEST_F(JobControlTest, ConcurrentStopsOfOneBackupAllReturnAfterItEnded) {
  jobs_.StartBackup();
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { jobs_.StopBackup(); });
  for (auto& stopper : stoppers) stopper.join();
  EXPECT_FALSE(jobs_.BackupRunning());
}

TEST_F(JobControlTest, RestoreWithoutItsKeyIsTriedAgainLaterAndReportedOnce) {
  ASSERT_TRUE(OpenStateDatabase());
  log_.Clear();
  const int64_t id = AddRestoreRequest("absent.key");
  for (int i = 0; i < 3; ++i) {
    jobs_.StartPendingRestore();
    clock_.Advance(RestoreTurns::kStartRetryMs);
  }
  EXPECT_FALSE(jobs_.RestoreRunning());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Error: Specific encryption set, but no key available for restore"}));

  // Once the key file is there the same request starts.
  UseKeyFile("absent.key");
  jobs_.StartPendingRestore();
  EXPECT_TRUE(WaitUntil([&] { return restored_id_ == id; }));
  EXPECT_TRUE(jobs_.RestoreRunning());
  jobs_.StopRestore();
  EXPECT_FALSE(jobs_.RestoreRunning());
}

TEST_F(JobControlTest, ARequestThatCannotStartNeverHoldsTheOnesBehindIt) {
  ASSERT_TRUE(OpenStateDatabase());
  struct Case {
    const char* what;
    std::string key_name;
    int32_t result;
    int attempts;  // calls before it ends
  };
  const Case cases[] = {
      {"a key file name that leads elsewhere", "..\\..\\etc\\shadow", RESULT_RESTORE_REFUSED, 1},
      {"a key file that is not there", "deleted.key", RESULT_KEY_MISMATCH,
       RestoreTurns::kStartAttempts},
  };
  UseKeyFile("present.key");
  for (const Case& c : cases) {
    log_.Clear();
    Notices();
    const int64_t stuck = AddRestoreRequest(c.key_name);
    const int64_t good = AddRestoreRequest("present.key");
    EXPECT_EQ(StartAndStop(), good) << c.what;
    for (int i = 1; i < c.attempts; ++i) {
      EXPECT_EQ(Result(stuck), -1) << c.what << ": ended after " << i << " attempts";
      jobs_.StartPendingRestore();
      EXPECT_FALSE(jobs_.RestoreRunning()) << c.what;
      clock_.Advance(RestoreTurns::kStartRetryMs);
      jobs_.StartPendingRestore();  // due again
    }
    EXPECT_EQ(Result(stuck), c.result) << c.what;
    // Whoever waits for it learns its end (the test's job bodies post nothing).
    EXPECT_EQ(Notices(), (std::vector<int64_t>{0, c.result})) << c.what;
    EXPECT_EQ(StartAndStop(), 0) << c.what << ": tried again after its end";
  }
  EXPECT_TRUE(log_.Contains("Error: Ended restore request "));
}

TEST_F(JobControlTest, RequestersTakeTurns) {
  ASSERT_TRUE(OpenStateDatabase());
  if (!platform::LookUpUserIdentity(65534)) GTEST_SKIP() << "no account with uid 65534";
  const std::string key = UseKeyFile("present.key");
  const int64_t first = AddRestoreRequest(key, 65534);
  const int64_t second = AddRestoreRequest(key, 65534);
  const int64_t third = AddRestoreRequest(key, 65534);
  const int64_t other = AddRestoreRequest(key, 0);
  std::vector<int64_t> order;
  for (int i = 0; i < 4; ++i) order.push_back(StartAndStop());
  EXPECT_EQ(order, (std::vector<int64_t>{first, other, second, third}));
}

// A request yields once another requester's waits: that one runs at once on the same job, and
// the first goes on right after with what it carried, its start kept, nothing resumed.
TEST_F(JobControlTest, RequestersInterleaveInSlices) {
  ASSERT_TRUE(OpenStateDatabase());
  if (!platform::LookUpUserIdentity(65534)) GTEST_SKIP() << "no account with uid 65534";
  struct Slice {
    int64_t id;
    bool continuing;
    bool others_waiting;
    size_t failures_counted;
    bool resumed;
    bool operator==(const Slice&) const = default;
  };
  std::mutex lock;
  std::vector<Slice> slices;
  // The member's request yields in its first slice; every other slice ends its request.
  JobControl jobs(status_, [](MessageQueue&) {}, [&](RestoreJob& job, MessageQueue&) {
    const bool waiting = job.slice.others_waiting && job.slice.others_waiting();
    {
      std::lock_guard<std::mutex> hold(lock);
      slices.push_back({job.restore_id, job.carry.continuing, waiting, job.carry.failures_counted,
                        job.items.at(0).IsResumed()});
    }
    if (job.requester && !job.carry.continuing && waiting) {
      job.paused = true;
      job.carry.continuing = true;
      job.carry.failures_counted = 3;
      return;
    }
    RestoreQueue().MarkDone(job.restore_id, RESULT_OK);
    RestoreLedger().Forget(job.restore_id);
  });
  const std::string key = UseKeyFile("present.key");
  const int64_t member = AddRestoreRequest(key, 65534);
  const int64_t root = AddRestoreRequest(key, 0);
  auto slices_run = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return slices.size();
  };
  // The member's first slice records its start; the test puts it back in time.
  {
    SqlDatabase db;
    db.Open(StateDatabasePath());
    db.Execute("CREATE TRIGGER back_in_time AFTER UPDATE OF start_time ON restores "
               "WHEN OLD.start_time IS NULL AND NEW.restore_id = " + std::to_string(member) +
               " BEGIN UPDATE restores SET start_time = 5 WHERE restore_id = NEW.restore_id; END");
  }
  // One call: the member's slice, root's request, then the rest of the member's at once.
  jobs.StartPendingRestore();
  ASSERT_TRUE(WaitUntil([&] { return slices_run() == 3 && !jobs.RestoreRunning(); }));
  EXPECT_EQ(slices, (std::vector<Slice>{{member, false, true, 0, false},
                                        {root, false, true, 0, false},
                                        {member, true, false, 3, false}}));
  EXPECT_EQ(Result(member), RESULT_OK);
  EXPECT_EQ(Result(root), RESULT_OK);
  SqlDatabase db;
  db.Open(StateDatabasePath());
  EXPECT_EQ(db.QueryInt("SELECT start_time FROM restores WHERE restore_id = " + std::to_string(member)), 5);
}

TEST_F(JobControlTest, ManyRequestsThatCannotStartCostAnotherRequesterOneTry) {
  ASSERT_TRUE(OpenStateDatabase());
  if (!platform::LookUpUserIdentity(65534)) GTEST_SKIP() << "no account with uid 65534";
  for (int i = 0; i < 20; ++i) AddRestoreRequest("deleted.key", 65534);
  const int64_t other = AddRestoreRequest(UseKeyFile("present.key"), 0);
  EXPECT_EQ(StartAndStop(), other);
  SqlDatabase db;
  db.Open(StateDatabasePath());
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM restores WHERE start_time IS NOT NULL"), 2);
}

TEST_F(JobControlTest, RowsThatDidNotComeThroughThePipeAreNeverCarriedOut) {
  ASSERT_TRUE(OpenStateDatabase());
  log_.Clear();
  const int64_t inserted = InsertRows("C:\\etc\\cron.d\\job");
  const int64_t tampered = AddRestoreRequest("");
  {
    // A member points the accepted request somewhere else.
    SqlDatabase db;
    db.Open(StateDatabasePath());
    SqlStatement change =
        db.Prepare("UPDATE restore_files SET target_path = ? WHERE restore_id = ?");
    change.Bind(1, std::string("C:\\etc\\cron.d\\job"));
    change.Bind(2, tampered);
    change.Execute();
  }
  const int64_t honest = AddRestoreRequest(UseKeyFile("present.key"));

  // Both are refused, and the honest request behind them is carried out at once, as root, who
  // asked for it.
  jobs_.StartPendingRestore();
  EXPECT_EQ(Result(inserted), RESULT_RESTORE_REFUSED);
  EXPECT_EQ(Result(tampered), RESULT_RESTORE_REFUSED);
  EXPECT_TRUE(log_.Contains("Error: Refused restore request " + std::to_string(inserted) +
                            ": it did not come through the restore pipe"));
  EXPECT_TRUE(log_.Contains("Error: Refused restore request " + std::to_string(tampered) +
                            ": its rows differ from what was asked"));
  EXPECT_TRUE(WaitUntil([&] { return restored_id_ == honest; }));
  EXPECT_FALSE(restored_as_.has_value());
  jobs_.StopRestore();

  // Put back as it was asked, the refused request is still refused: its record went with it.
  {
    SqlDatabase db;
    db.Open(StateDatabasePath());
    SqlStatement undo = db.Prepare(
        "UPDATE restore_files SET target_path = 'C:\\restored\\a.txt' WHERE restore_id = ?");
    undo.Bind(1, tampered);
    undo.Execute();
    SqlStatement reopen =
        db.Prepare("UPDATE restores SET end_time = NULL, result = -1 WHERE restore_id = ?");
    reopen.Bind(1, tampered);
    reopen.Execute();
  }
  log_.Clear();
  // Within the minute of the first such line it would only be counted (anyone may write rows).
  clock_.Advance(CountedLogLine::kIntervalMs);
  jobs_.StartPendingRestore();
  EXPECT_EQ(Result(tampered), RESULT_RESTORE_REFUSED);
  EXPECT_TRUE(log_.Contains("Error: Refused restore request " + std::to_string(tampered) +
                            ": it did not come through the restore pipe"));
  jobs_.StopAll();
}

TEST_F(JobControlTest, AMembersRequestRunsAsThatMember) {
  ASSERT_TRUE(OpenStateDatabase());
  std::optional<platform::UserIdentity> nobody = platform::LookUpUserIdentity(65534);
  if (!nobody) GTEST_SKIP() << "no account with uid 65534";
  const int64_t id = AddRestoreRequest(UseKeyFile("present.key"), 65534);
  jobs_.StartPendingRestore();
  EXPECT_TRUE(WaitUntil([&] { return restored_id_ == id; }));
  ASSERT_TRUE(restored_as_.has_value());
  EXPECT_EQ(restored_as_->uid, 65534u);
  EXPECT_EQ(restored_as_->groups, nobody->groups);
  jobs_.StopRestore();
}

TEST_F(JobControlTest, NoPendingRestoreLeavesTheSlotFree) {
  ASSERT_TRUE(OpenStateDatabase());
  jobs_.StartPendingRestore();
  EXPECT_FALSE(jobs_.RestoreRunning());
  jobs_.StopRestore();
  EXPECT_TRUE(log_.Contains("Attempted to stop restore while not running"));
}

// Who may stop which restore: root stops the one running, whoever asked for it; a member only
// its own, running or waiting (ended unstarted at the next take), never another's; a stop that
// finds none of its asker's changes nothing and says so.
TEST_F(JobControlTest, WhoMayStopWhichRestore) {
  ASSERT_TRUE(OpenStateDatabase());
  constexpr uint32_t kRequester = 65534;
  constexpr uint32_t kBystander = 2;  // has asked for nothing
  if (!platform::LookUpUserIdentity(kRequester)) GTEST_SKIP() << "no account with uid 65534";
  // The member's request runs alone, or waits while root's runs, or there is none.
  enum class State { kRunning, kWaiting, kNone };
  enum Ran { kMember, kRoot };
  struct Case {
    const char* what;
    uint32_t asker;
    State state;
    std::optional<Ran> running_after;  // what runs once the stop has returned
    std::vector<Ran> ran;              // what ran, once what was left has been taken
    const char* warning;
  };
  const char* const kIdle = "Warning: Attempted to stop restore while not running";
  const char* const kOthers = "Warning: Attempted to stop another user's restore (user 2)";
  const Case cases[] = {
      {"root, the member's running", 0, State::kRunning, {}, {kMember}, nullptr},
      {"root, the member's waiting", 0, State::kWaiting, {}, {kRoot, kMember}, nullptr},
      {"root, none", 0, State::kNone, {}, {}, kIdle},
      {"the requester, running", kRequester, State::kRunning, {}, {kMember}, nullptr},
      {"the requester, waiting", kRequester, State::kWaiting, kRoot, {kRoot}, nullptr},
      {"another member, running", kBystander, State::kRunning, kMember, {kMember}, kOthers},
      {"another member, waiting", kBystander, State::kWaiting, kRoot, {kRoot, kMember}, kOthers},
      {"another member, none", kBystander, State::kNone, {}, {}, kIdle},
  };
  std::mutex lock;
  std::vector<int64_t> ran;
  JobControl jobs(status_, [](MessageQueue&) {}, [&](RestoreJob& job, MessageQueue&) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ran.push_back(job.restore_id);
    }
    IdleUntilStopped();
    RestoreQueue().MarkDone(job.restore_id, RESULT_CANCELLED);
    RestoreLedger().Forget(job.restore_id);
  });
  auto ran_so_far = [&] {
    std::lock_guard<std::mutex> hold(lock);
    return ran;
  };
  const std::string key = UseKeyFile("present.key");
  for (const Case& c : cases) {
    ran.clear();
    int64_t ids[2] = {0, 0};  // by Ran
    if (c.state == State::kWaiting) {
      ids[kRoot] = AddRestoreRequest(key, 0);
      jobs.StartPendingRestore();
      ASSERT_TRUE(WaitUntil([&] { return ran_so_far().size() == 1; })) << c.what;
    }
    if (c.state != State::kNone) ids[kMember] = AddRestoreRequest(key, kRequester);
    if (c.state == State::kRunning) {
      jobs.StartPendingRestore();
      ASSERT_TRUE(WaitUntil([&] { return ran_so_far().size() == 1; })) << c.what;
    }
    // Each case's warning comes at once: what earlier cases held back is written first.
    clock_.Advance(CountedLogLine::kIntervalMs);
    jobs.StartPendingRestore();
    clock_.Advance(CountedLogLine::kIntervalMs);
    log_.Clear();

    jobs.StopRestore(c.asker);
    if (c.running_after) {
      EXPECT_TRUE(jobs.RestoreRunning()) << c.what;
      EXPECT_EQ(ran_so_far().back(), ids[*c.running_after]) << c.what;
    } else {
      EXPECT_TRUE(WaitUntil([&] { return !jobs.RestoreRunning(); })) << c.what;
    }
    EXPECT_EQ(log_.Lines(), c.warning ? std::vector<std::string>{c.warning}
                                      : std::vector<std::string>{})
        << c.what;

    // What is left is taken as the scheduler takes it, and stopped.
    while (jobs.RestoreRunning() || Pending(ids[kRoot]) || Pending(ids[kMember])) {
      jobs.StopRestore();
      jobs.StartPendingRestore();
    }
    std::vector<int64_t> expected;
    for (Ran r : c.ran) expected.push_back(ids[r]);
    EXPECT_EQ(ran_so_far(), expected) << c.what;
    if (c.state != State::kNone) {
      EXPECT_EQ(Result(ids[kMember]), RESULT_CANCELLED) << c.what;
    }
  }
}

// However often a member repeats a stop that concerns nothing of its own, the log gets one line
// a minute.
TEST_F(JobControlTest, RepeatedStopsOfOthersRestoresAreCountedOnceAMinute) {
  ASSERT_TRUE(OpenStateDatabase());
  const int64_t id = AddRestoreRequest(UseKeyFile("present.key"));
  jobs_.StartPendingRestore();
  ASSERT_TRUE(WaitUntil([&] { return restored_id_ == id; }));
  log_.Clear();
  for (int i = 0; i < 1000; ++i) jobs_.StopRestore(1001);
  jobs_.StartPendingRestore();  // the scheduler's call: nothing is due yet
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Warning: Attempted to stop another user's restore (user 1001)"}));
  clock_.Advance(CountedLogLine::kIntervalMs);
  jobs_.StartPendingRestore();
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "Warning: Attempted to stop another user's restore (user 1001)",
                "Warning: Attempted to stop another user's restore (user 1001, 999 more times "
                "within a minute)"}));
  EXPECT_TRUE(jobs_.RestoreRunning());
  EXPECT_EQ(Result(id), -1);
  jobs_.StopAll();
}

}  // namespace
}  // namespace zarn
