/*
 * Exercises FilterLogUpdater against a fake filter control and a fake environment, inside a
 * temporary data folder with the log output captured. Each test prepares what the watcher wrote,
 * either through FakeFilterControl or by writing files under free log names, then runs one or more
 * UpdateFilterLog passes. It checks the returned code, which log names the control was switched
 * to, which logs were folded into the change database or deleted, and the environment's counters
 * of resets, scans, marks and manifest loads. A successful pass switches the watcher to another
 * log name, folds the previous log and any leftovers, and deletes them; failing passes reset file
 * states and request a scan.
 */
#include "core/filter_log_updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/change_database.h"
#include "core/counted_log_line.h"
#include "core/file_id_cache.h"
#include "core/filter_device.h"
#include "core/install_paths.h"
#include "core/result_codes.h"
#include "fake_filter_log_environment.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::kVolume;
using testing::PosixOf;

// Builds one watcher log line from the time, the fixed test volume, the path and the operation,
// joined by '|'. The parameter is added as a fifth field only when it is non-empty, so Line(2,
// "\\b", "CREATE") gives "2|" + kVolume + "|\\b|CREATE".
std::string Line(int64_t time, const std::string& path, const std::string& op,
                 const std::string& param = "") {
  std::string line = std::to_string(time) + "|" + kVolume + "|" + path + "|" + op;
  if (!param.empty()) line += "|" + param;
  return line;
}

// Each test gets a fresh data folder, log capture, fake environment and fake control. updater_ is
// declared last because members are built in declaration order, so control_ and env_ already exist
// when it is constructed.
class FilterLogUpdaterTest : public ::testing::Test {
 protected:
  // The file ID cache belongs to the process and outlives a single test; clearing it keeps one
  // test's IDs from reaching the next.
  void SetUp() override { ProcessFileIdCache().Clear(); }

  // Names the log with this index under data file path 4; tests compare these names with
  // control_.switches and control_.current.
  std::string LogName(int index) { return FilterLogName(GetDataFilePath(4), index); }
  // Log names are Windows-style paths, so they are checked through their POSIX form under the
  // temporary folder.
  bool Exists(int index) { return fs::exists(PosixOf(LogName(index))); }
  // The watcher has been logging into log `index` since an earlier pass.
  void DriverWritesInto(int index, const std::vector<std::string>& lines) {
    // Makes this index the log the fake control reports as current, so that the next pass treats
    // it as the previous log.
    control_.current = LogName(index);
    control_.Log(lines);
  }
  // The outcome expected from a pass that gives up on the logs: one file-state reset, one scan
  // request and no changed files at all, with INT64_MAX as the time bound.
  void ExpectFullReset() {
    EXPECT_EQ(env_.file_state_resets, 1);
    EXPECT_EQ(env_.scan_requests, 1);
    EXPECT_EQ(GetChangedFiles(INT64_MAX), VolumeFileArray{});
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
  testing::FakeFilterLogEnvironment env_;
  testing::FakeFilterControl control_;
  FilterLogUpdater updater_{control_, env_};
};

// Two passes alternate between log names 0 and 1. Each pass switches the watcher to the other
// name, folds the log that was being written and deletes it, while the new log stays. A successful
// pass refreshes mount points once and resets no file states.
TEST_F(FilterLogUpdaterTest, APassFoldsThePreviousLogAndDeletesIt) {
  DriverWritesInto(0, {Line(1, "\\a", "WRITE", "00000000-00000000/00000001")});
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), RESULT_OK);
  EXPECT_EQ(control_.switches, std::vector<std::string>{LogName(1)});
  EXPECT_FALSE(Exists(0));
  EXPECT_TRUE(Exists(1));
  EXPECT_EQ(GetChangedFiles(100), (VolumeFileArray{{kVolume, "\\a"}}));
  EXPECT_EQ(env_.mount_point_refreshes, 1);
  EXPECT_EQ(env_.file_state_resets, 0);

  // Log 1 is current after the first switch, so \b is written there; the second pass adds it to
  // \a, giving two changed files.
  control_.Log({Line(2, "\\b", "CREATE")});
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), RESULT_OK);
  EXPECT_EQ(control_.current, LogName(0));
  EXPECT_FALSE(Exists(1));
  EXPECT_EQ(GetChangedFiles(100).size(), 2u);
  EXPECT_TRUE(log_.Lines().empty());
}

// Log 3 stands for a log left by an earlier run. It is parsed with a warning next to the previous
// log 1, and both are deleted. The switch goes to 0 because 1 was current.
TEST_F(FilterLogUpdaterTest, LeftoverLogsAreParsedAsOldLogs) {
  testing::WriteFileOrDie(PosixOf(LogName(3)), testing::RawLog({Line(1, "\\old", "CREATE")}));
  DriverWritesInto(1, {Line(2, "\\new", "CREATE")});
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), RESULT_OK);
  EXPECT_EQ(control_.current, LogName(0));
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Warning: Parsing old log file: " + LogName(3)});
  EXPECT_FALSE(Exists(1));
  EXPECT_FALSE(Exists(3));
  EXPECT_EQ(GetChangedFiles(100).size(), 2u);
}

// The pass asks for log 0 first and, when the control refuses that name, tries 1. Log 3, the
// previous log, is still folded and deleted, and nothing is logged.
TEST_F(FilterLogUpdaterTest, ARefusedBaseNameMovesToDotOneWhichIsNeitherParsedNorDeleted) {
  DriverWritesInto(3, {Line(1, "\\a", "CREATE")});
  control_.refused.insert(LogName(0));
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), RESULT_OK);
  EXPECT_EQ(control_.switches, (std::vector<std::string>{LogName(0), LogName(1)}));
  EXPECT_TRUE(Exists(1));
  EXPECT_FALSE(Exists(3));
  EXPECT_TRUE(log_.Lines().empty());

  // With both 0 and 1 refused, the next attempt is log 0's name with ".1" appended. When that is
  // refused too, the pass returns FILTER_REFUSED_LOG and logs the rotation error.
  control_.refused.insert(LogName(1));
  control_.switches.clear();
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_REFUSED_LOG);
  EXPECT_EQ(control_.switches, (std::vector<std::string>{LogName(0), LogName(0) + ".1"}));
  EXPECT_TRUE(log_.Contains("Error: Failed to rotate filter log: filter refused new log file"));
}

// Each case breaks a pass before any log is read: a status word of fffffffe, an empty answer for
// the old log, or a current log (5) that was never written. Every case logs its own error first
// and then the rotate failure with its code. It must also reset file states, request a scan and
// empty the change database, and mount points are still refreshed once.
TEST_F(FilterLogUpdaterTest, FailedPassesResetEverything) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeFilterControl&)> setup;
    int32_t result;
    std::string first_line;
  };
  const Case cases[] = {
      {"no driver", [](auto& c) { c.status = 0xfffffffe; }, FILTER_ERROR,
       "Error: Filter error: fffffffe"},
      {"no old log", [](auto& c) { c.answer_empty = true; }, FILTER_NO_OLD_LOG,
       "Error: Filter did not return an old log file"},
      {"unreadable previous log",
       [](auto& c) { c.current = FilterLogName(GetDataFilePath(4), 5); }, FILTER_OPEN_FAILED,
       "Error: Failed to open filter log "},
  };
  // Each case builds its own folder, capture, fakes and updater, so the cases share no counters,
  // log lines or database.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDataFolder data;
    testing::LogCapture log;
    testing::FakeFilterLogEnvironment env;
    testing::FakeFilterControl control;
    FilterLogUpdater updater(control, env);
    env.tracked = {"C:\\backed-up.txt"};  // files were backed up: a failure may lose changes
    control.current = FilterLogName(GetDataFilePath(4), 0);
    control.Log({Line(1, "\\a", "CREATE")});
    c.setup(control);
    {
      ChangeDatabase writer;  // a row the reset must remove
      writer.Open();
      writer.AddOp(writer.AddFile({kVolume, "\\x"}), 1, 1, 0, 0);
      writer.Commit();
    }
    EXPECT_EQ(updater.UpdateFilterLog(true, nullptr), c.result);
    ASSERT_EQ(log.Lines().size(), 2u);
    // rfind at position 0 only tests that the line starts with the expected text, because the
    // open-failure line goes on with details.
    EXPECT_EQ(log.Lines()[0].rfind(c.first_line, 0), 0u) << log.Lines()[0];
    EXPECT_EQ(log.Lines()[1], "Error: Filter log rotate failed (" + std::to_string(c.result) +
                                  "), resetting file states.");
    EXPECT_EQ(env.file_state_resets, 1);
    EXPECT_EQ(env.scan_requests, 1);
    EXPECT_EQ(env.mount_point_refreshes, 1);
    EXPECT_EQ(GetChangedFiles(INT64_MAX), VolumeFileArray{});
  }
}

// On a new installation (nothing backed up yet) the watcher's first pass names no old log, and
// its first log starts blind, even when a first backup came in between: both are expected,
// logged with their texts but not as errors. A later blind period is an error again.
TEST_F(FilterLogUpdaterTest, ANewInstallationsFirstPassesAreNoErrors) {
  // The fake clock lets the test move past the counted line's interval without waiting.
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  control_.answer_empty = true;  // the watcher never had a log
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_NO_OLD_LOG);
  control_.answer_empty = false;
  // A STARTUP record makes the pass report FILTER_BLIND; here it opens the watcher's first log.
  control_.Log({"5|STARTUP|VKT|", Line(6, "\\a", "CREATE")});
  env_.tracked = {"C:\\backed-up.txt"};  // the first backup ran meanwhile
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_BLIND);
  // On a new installation, the texts of the missing old log and of the first blind log appear
  // without the "Error: " prefix.
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "Filter did not return an old log file",
                "Filter log rotate failed (" + std::to_string(FILTER_NO_OLD_LOG) +
                    "), resetting file states.",
                "Filter blind from fresh install or improper shutdown",
                "Filter went blind, performing log recovery steps."}));
  EXPECT_EQ(env_.file_state_resets, 1);  // the reset and the recovery still run
  // One scan request for each of the two failed passes.
  EXPECT_EQ(env_.scan_requests, 2);

  log_.Clear();
  // A full CountedLogLine interval later, the next blind line is written at once instead of being
  // held back.
  clock.Advance(CountedLogLine::kIntervalMs);
  control_.Log({"9|STARTUP|VKT|"});  // the watcher went down without a SHUTDOWN
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_BLIND);
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"Error: Filter blind from fresh install or improper shutdown",
                                      "Error: Filter went blind, performing log recovery steps."}));
}

// A member can make the watcher lose track at every pass (a change under a path too long for a
// log line, renamed back and forth): each pass recovers, and its lines come about once a
// minute with their count. The marks of one pass make one line.
TEST_F(FilterLogUpdaterTest, BlindPassesAreLoggedAboutOnceAMinute) {
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  env_.tracked = {"C:\\backed-up.txt"};
  // Two STARTUP marks in the previous log and one in leftover log 4 make the "(3 marks)" of a
  // single line.
  DriverWritesInto(0, {"5|STARTUP|VKT|", "6|STARTUP|VKT|"});
  testing::WriteFileOrDie(PosixOf(LogName(4)), testing::RawLog({"7|STARTUP|VKT|"}));
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_BLIND);
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "Warning: Parsing old log file: " + LogName(4),
                "Error: Filter blind from fresh install or improper shutdown (3 marks)",
                "Error: Filter went blind, performing log recovery steps."}));
  // Passes 2 to 6 each go blind too soon after the first line, so they log nothing and are only
  // counted.
  for (int pass = 2; pass <= 6; ++pass) {
    log_.Clear();
    clock.Advance(FilterLogUpdater::kPassIntervalMs);
    control_.Log({std::to_string(pass * 10) + "|STARTUP|VKT|"});
    EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_BLIND);
    EXPECT_TRUE(log_.Lines().empty()) << pass;
  }
  EXPECT_EQ(env_.scan_requests, 6);  // every pass recovered
  // No manifest is passed, so each recovery loads the stored one.
  EXPECT_EQ(env_.manifest_loads, 6);

  // A minute after the first line, the next pass tells the count, blind or not.
  log_.Clear();
  clock.Advance(FilterLogUpdater::kPassIntervalMs);
  // This pass gets no new lines and succeeds, yet it still reports the five held-back blind
  // passes.
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), RESULT_OK);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "Error: Filter went blind 5 more times in the last minute; the log "
                              "recovery steps were performed each time."});
  log_.Clear();
  clock.Advance(FilterLogUpdater::kPassIntervalMs);
  // Of these two blind passes, the first is held back. The second comes a CountedLogLine interval
  // later and logs both in one line.
  control_.Log({"90|STARTUP|VKT|"});
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_BLIND);
  clock.Advance(CountedLogLine::kIntervalMs);
  control_.Log({"95|STARTUP|VKT|"});
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_BLIND);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{
                              "Error: Filter went blind 2 times in the last minute, performing log "
                              "recovery steps."});
}

// File states that cannot be written (the state database held past its busy time-out) can be
// neither reset nor marked: the change records stay and the next backup is asked to reset both
// before it computes changes, so no change goes unsent behind a tracked state.
TEST_F(FilterLogUpdaterTest, StatesThatCannotBeResetOrMarkedAreLeftToTheNextBackup) {
  // Each case makes the second pass fail while the environment cannot write, or in the last case
  // cannot read, file states. The first pass, with an ordinary line, must still succeed.
  struct Case {
    const char* name;
    std::function<void()> fail_pass;
    bool reads_fail;
  };
  const Case cases[] = {
      {"reset after a failed pass", [this] { control_.status = 0xfffffffe; }, false},
      {"marks after a blind log", [this] { control_.Log({"5|STARTUP|VKT|"}); }, false},
      {"tracked files unreadable after a blind log", [this] { control_.Log({"5|STARTUP|VKT|"}); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeFilterLogEnvironment env;
    env.tracked = {"C:\\backed-up.txt"};
    // Each case fails exactly one of the two, writes or reads.
    env.state_writes_fail = !c.reads_fail;
    env.state_reads_fail = c.reads_fail;
    // control_ is shared across cases, so its status word and current log are set back each time.
    control_.status = 0;
    control_.current = LogName(0);
    control_.Log({Line(1, "\\a", "CREATE")});
    // A fresh updater for each pass, built over the shared control and this case's environment.
    ASSERT_EQ(FilterLogUpdater(control_, env).UpdateFilterLog(true, nullptr), RESULT_OK);
    log_.Clear();
    c.fail_pass();
    EXPECT_NE(FilterLogUpdater(control_, env).UpdateFilterLog(true, nullptr), RESULT_OK);
    EXPECT_TRUE(log_.Contains("Error: Unable to reset file states; the next backup resets them "
                              "before it computes changes"));
    // Instead of a reset, the pass asks for one rebase and one scan, marks no files and keeps \a
    // in the change database.
    EXPECT_EQ(env.rebase_requests, 1);
    EXPECT_EQ(env.scan_requests, 1);
    EXPECT_TRUE(env.marked.empty());
    EXPECT_EQ(GetChangedFiles(INT64_MAX), (VolumeFileArray{{kVolume, "\\a"}}));
    // The change records are kept on purpose, so they are cleared by hand before the next case.
    ClearChangeDatabase();
  }
}

// Logs of 100 MiB (100 << 20 bytes), the previous log 0 and leftover log 2, are deleted unparsed
// and the pass resets. The new log 1 stays.
TEST_F(FilterLogUpdaterTest, OversizedLeftoverLogsAreDeletedUnparsed) {
  DriverWritesInto(0, {Line(1, "\\a", "CREATE")});
  fs::resize_file(PosixOf(LogName(0)), 100 << 20);  // sparse: costs no disk
  testing::WriteFileOrDie(PosixOf(LogName(2)), "");
  fs::resize_file(PosixOf(LogName(2)), 100 << 20);
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_LOGS_TOO_LARGE);
  EXPECT_FALSE(Exists(0));
  EXPECT_FALSE(Exists(2));
  EXPECT_TRUE(Exists(1));
  ExpectFullReset();
}

// What the logs fold into is bounded too: while the change database's rows take more than the
// limit, the logs go unparsed and the pass resets, which empties it; its file keeps its size
// (the rows that follow fill the free pages) and the passes after fold as before.
TEST_F(FilterLogUpdaterTest, AChangeDatabaseOverItsBoundTakesNoMoreLogs) {
  // A bound of 256 KiB, passed as the updater's third argument; the 20000 rows below take more
  // than that.
  constexpr int64_t kLimit = 256 * 1024;
  FilterLogUpdater bounded(control_, env_, kLimit);
  DriverWritesInto(0, {Line(1, "\\a", "CREATE")});
  {
    ChangeDatabase writer;
    writer.Open();
    const int64_t id = writer.AddFile({kVolume, "\\b"});
    for (int i = 0; i < 20000; ++i) writer.AddOp(id, CHANGE_OP_WRITE, 1, 0, 1);
    writer.Commit();
  }
  // The bound is judged on the bytes the rows use, not on the size of the file.
  ASSERT_GT(ChangeDatabaseUsedBytes(), kLimit);
  EXPECT_EQ(bounded.UpdateFilterLog(true, nullptr), FILTER_LOGS_TOO_LARGE);
  EXPECT_FALSE(Exists(0));
  ExpectFullReset();
  EXPECT_TRUE(log_.Contains("Error: The change database holds "));
  // The reset removes rows but does not shrink the file, which stays over the limit. The next pass
  // still folds because only used bytes count.
  EXPECT_GT(static_cast<int64_t>(fs::file_size(ChangeDatabasePath())), kLimit);

  DriverWritesInto(1, {Line(2, "\\c", "CREATE")});
  EXPECT_EQ(bounded.UpdateFilterLog(true, nullptr), RESULT_OK);
  EXPECT_EQ(GetChangedFiles(INT64_MAX), (VolumeFileArray{{kVolume, "\\c"}}));
}

TEST_F(FilterLogUpdaterTest, ADatabaseFailureKeepsTheLogForTheNextPass) {
  DriverWritesInto(0, {Line(1, "\\a", "WRITE", "00000000-00000000/00000001")});
  // Another process holds the database for longer than the busy wait: unusable for this pass.
  platform::FakeClock clock;
  platform::ScopedClockOverride use_clock(clock);
  auto holder = std::make_unique<SqlDatabase>();
  holder->Open(ChangeDatabasePath());
  holder->Execute("BEGIN EXCLUSIVE");
  // The pass fails with FILTER_PARSE_FAILED, keeps log 0 for a later pass and resets file states.
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_PARSE_FAILED);
  EXPECT_TRUE(Exists(0));
  EXPECT_EQ(env_.file_state_resets, 1);

  // Closing the holder releases the lock; the next pass folds the kept log and deletes it.
  holder.reset();
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), RESULT_OK);
  EXPECT_FALSE(Exists(0));
  EXPECT_EQ(GetChangedFiles(100), (VolumeFileArray{{kVolume, "\\a"}}));
}

TEST_F(FilterLogUpdaterTest, AnOldLogThatFailsMakesThePassReset) {
  {
    // The ops table must exist before a trigger can be attached that aborts every insert whose
    // start is 666.
    ChangeDatabase writer;  // the schema, so that a trigger can refuse one log's rows
    writer.Open();
    writer.Commit();
    SqlDatabase db;
    db.Open(ChangeDatabasePath());
    db.Execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON ops WHEN NEW.start=666 BEGIN SELECT "
        "RAISE(ABORT,'injected'); END");
  }
  DriverWritesInto(0, {Line(1, "\\a", "CREATE")});
  // Log 2's row is the one the trigger aborts, so parsing that log fails with FILTER_DB_FAILED.
  testing::WriteFileOrDie(PosixOf(LogName(2)),
                          testing::RawLog({Line(2, "\\b", "WRITE", "00000000-0000029A/00000001")}));
  // Log 4 is empty; it is the name StuckLog refuses to delete or open for writing.
  testing::WriteFileOrDie(PosixOf(LogName(4)), "");
  // A log that can be neither deleted nor emptied (its disk went read-only).
  class StuckLog : public platform::ForwardingFileSystem {
   public:
    // Forwards every call to the POSIX file system, except that deleting name_, or opening it for
    // anything but reading, returns EROFS.
    explicit StuckLog(const std::string& name) : ForwardingFileSystem(platform::PosixFileSystem()), name_(name) {}
    int Open(const std::string& path, const platform::OpenOptions& options,
             std::unique_ptr<platform::File>* file) override {
      if (path == name_ && options.access != platform::FileAccess::kRead) return EROFS;
      return ForwardingFileSystem::Open(path, options, file);
    }
    int Delete(const std::string& path) override {
      return path == name_ ? EROFS : ForwardingFileSystem::Delete(path);
    }

   private:
    std::string name_;
  } stuck(LogName(4));
  platform::ScopedFileSystemOverride use(stuck);
  // One failed old log fails the whole pass. Logs 0 and 2 are still deleted, and log 4 gets a
  // delete warning, a truncation attempt and a truncation warning before the full reset.
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_DB_FAILED);
  EXPECT_TRUE(log_.Contains("Warning: Unable to parse log file: " + LogName(2) + " (" +
                            std::to_string(FILTER_DB_FAILED) + ")"));
  EXPECT_TRUE(log_.Contains("Warning: Unable to delete log file: " + LogName(4) +
                            "; truncating it instead."));
  EXPECT_TRUE(log_.Contains("Warning: Unable to truncate log file: " + LogName(4)));
  EXPECT_FALSE(Exists(0));
  EXPECT_FALSE(Exists(2));
  ExpectFullReset();
}

// A symlink, a hard link and a FIFO, planted under free log names 2 to 4, are each removed unread
// with a warning. The file both links point to keeps its contents, \secret never reaches the
// change database, and file states are not reset.
TEST_F(FilterLogUpdaterTest, WhatAMemberPutUnderALogNameIsRemovedUnread) {
  // The data folder is shared with the group: a member may plant entries under free log names.
  const std::string target = data_.root().Under("root-only");
  const std::string lines = testing::RawLog({Line(1, "\\secret", "CREATE")});
  testing::WriteFileOrDie(target, lines);
  ASSERT_EQ(symlink(target.c_str(), PosixOf(LogName(2)).c_str()), 0);
  ASSERT_EQ(link(target.c_str(), PosixOf(LogName(3)).c_str()), 0);
  ASSERT_EQ(mkfifo(PosixOf(LogName(4)).c_str(), 0660), 0);
  DriverWritesInto(0, {Line(2, "\\a", "CREATE")});

  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), RESULT_OK);
  EXPECT_EQ(GetChangedFiles(100), (VolumeFileArray{{kVolume, "\\a"}}));
  for (int index : {2, 3, 4}) {
    // symlink_status does not follow links, so this checks that the entry itself is gone, not its
    // target.
    EXPECT_EQ(fs::symlink_status(PosixOf(LogName(index))).type(), fs::file_type::not_found) << index;
    EXPECT_TRUE(log_.Contains("Warning: Removed " + LogName(index) + ": not a log of the filter"));
  }
  EXPECT_EQ(testing::ReadFileOrDie(target), lines);
  EXPECT_EQ(env_.file_state_resets, 0);
}

// Emptying sets the mode to owner and group read and write (0660), even over a file that had every
// permission bit. It also creates a missing log, here 6, with that same mode.
TEST_F(FilterLogUpdaterTest, EmptiedLogsAreForOwnerAndGroupOnly) {
  std::string posix = PosixOf(LogName(0));
  testing::WriteFileOrDie(posix, "data");
  fs::permissions(posix, fs::perms::all, fs::perm_options::replace);
  ASSERT_TRUE(EmptyFilterLog(LogName(0)));
  EXPECT_EQ(fs::file_size(posix), 0u);
  const auto kMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                     fs::perms::group_write;
  EXPECT_EQ(fs::status(posix).permissions() & fs::perms::mask, kMode);
  ASSERT_TRUE(EmptyFilterLog(LogName(6)));
  EXPECT_EQ(fs::status(PosixOf(LogName(6))).permissions() & fs::perms::mask, kMode);
}

// A file in the data folder as both a full path and the way the watcher names it.
struct TrackedFile {
  // The full path of the file, as the environment's tracked list and the manifest key it.
  std::string path;
  // The same file split by the environment into the form the change database stores.
  VolumeFile v;
};

// Six tracked files face one blind pass with a manifest passed in. Marked are the missing file,
// the one not in the manifest, and the two whose manifest entry differs, unless a change row
// recorded before the blind time covers the file. "same" and "recorded" stay unmarked.
TEST_F(FilterLogUpdaterTest, BlindWatcherMarksTrackedFilesThatMayHaveChanged) {
  auto make = [&](const std::string& name, const std::string& content) {
    std::string path = GetDataFilePath(7) + "\\" + name;
    // An empty content writes no file, so "missing" exists only as a name.
    if (!content.empty()) testing::WriteFileOrDie(PosixOf(path), content);
    return TrackedFile{path, env_.SplitVolumePath(path)};
  };
  TrackedFile missing = make("missing", "");
  TrackedFile same = make("same", "12345");
  TrackedFile unknown = make("unknown", "12345");
  TrackedFile recorded = make("recorded", "123456789");
  TrackedFile unrecorded = make("unrecorded", "123456789");
  TrackedFile recorded_late = make("late", "123456789");
  env_.tracked = {missing.path, same.path, unknown.path, recorded.path, unrecorded.path,
                  recorded_late.path};

  auto mtime = [](const std::string& path) {
    auto t = std::chrono::file_clock::to_sys(fs::last_write_time(PosixOf(path)));
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  auto file_time = [&](const std::string& path) {
    // Turns the last write's Unix seconds into 100-nanosecond ticks counted from 11644473600
    // seconds before the Unix epoch. It adds 9999999 ticks so the value is not earlier than the
    // write, whatever its sub-second part.
    return (mtime(path) + 11644473600) * 10000000 + 9999999;  // at or after the last write
  };
  testing::FakeManifest manifest;
  manifest.files[same.path] = {static_cast<uint32_t>(mtime(same.path)), 8};
  for (const TrackedFile* f : {&recorded, &unrecorded, &recorded_late})
    manifest.files[f->path] = {static_cast<uint32_t>(mtime(f->path)), 8};  // size differs

  // The blind time lies 1000 ticks after recorded's last write time.
  int64_t blind = file_time(recorded.path) + 1000;
  {
    ChangeDatabase writer;
    writer.Open();
    // A row just before the blind time covers recorded; the row just after it does not cover
    // recorded_late.
    writer.AddOp(writer.AddFile(recorded.v), 0, blind - 1, 0, 9);
    writer.AddOp(writer.AddFile(recorded_late.v), 0, blind + 1, 0, 9);
    writer.Commit();
  }
  DriverWritesInto(0, {std::to_string(blind) + "|STARTUP|VKT|"});
  EXPECT_EQ(updater_.UpdateFilterLog(true, &manifest), FILTER_BLIND);
  EXPECT_EQ(env_.marked, (std::vector<std::string>{missing.path, unknown.path, unrecorded.path,
                                                   recorded_late.path}));
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"Error: Filter blind from fresh install or improper shutdown",
                                      "Error: Filter went blind, performing log recovery steps."}));
  EXPECT_EQ(env_.scan_requests, 1);
  EXPECT_EQ(env_.file_state_resets, 0);
  // The manifest passed in is used, so none is loaded, and the blind log 0 is still deleted.
  EXPECT_EQ(env_.manifest_loads, 0);
  EXPECT_FALSE(Exists(0));

  // Without a manifest the stored one is loaded; none here: every tracked file is marked.
  env_.marked.clear();
  control_.Log({"5|STARTUP|VKT|"});
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_BLIND);
  EXPECT_EQ(env_.manifest_loads, 1);
  EXPECT_EQ(env_.marked.size(), env_.tracked.size());
}

TEST_F(FilterLogUpdaterTest, AWatcherWithoutItsListGetsTheListWrittenAgain) {
  DriverWritesInto(0, {Line(1, "\\a", "CREATE")});
  // This status word makes the pass fail as a filter error and also has the environment rewrite
  // the watcher's folder list from the configuration.
  control_.status = kFilterStatusListUnreadable;
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), FILTER_ERROR);
  EXPECT_EQ(env_.list_rewrites, 1);
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{
                "Error: Filter error: 00000002",
                "Warning: Filter cannot read its folder list; writing it again from the configuration",
                "Error: Filter log rotate failed (" + std::to_string(FILTER_ERROR) +
                    "), resetting file states."}));
  ExpectFullReset();

  control_.status = 1;  // any other word leaves the list alone
  updater_.UpdateFilterLog(true, nullptr);
  EXPECT_EQ(env_.list_rewrites, 1);
}

// Logs are found, measured and deleted through the process's file system.
class RefusingDeletes : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Records each path it is asked to delete and refuses every one with EBUSY.
  int Delete(const std::string& path) override {
    deletes.push_back(path);
    return EBUSY;
  }
  std::vector<std::string> deletes;
};

// A log that cannot be deleted is kept, but the pass still succeeds: the switch to log 1 happens
// and \a is folded.
TEST_F(FilterLogUpdaterTest, ALogThatCannotBeDeletedIsKeptAndParsedAgain) {
  RefusingDeletes refusing(platform::CurrentFileSystem());
  platform::ScopedFileSystemOverride use(refusing);
  DriverWritesInto(0, {Line(1, "\\a", "CREATE")});
  EXPECT_EQ(updater_.UpdateFilterLog(true, nullptr), RESULT_OK);
  EXPECT_EQ(refusing.deletes, std::vector<std::string>{LogName(0)});
  EXPECT_TRUE(Exists(0));  // parsed again by a later pass
  EXPECT_EQ(control_.current, LogName(1));
  EXPECT_EQ(GetChangedFiles(100), (VolumeFileArray{{kVolume, "\\a"}}));
}

// Runs passes, at least one, until FilterLogPassCount is a multiple of 360; the black list is
// rebuilt once over that run.
TEST_F(FilterLogUpdaterTest, EveryThreeHundredSixtiethPassRebuildsTheBlackList) {
  control_.status = 1;  // the cheapest pass
  do {
    updater_.UpdateFilterLog(true, nullptr);
  } while (FilterLogPassCount() % 360 != 0);
  EXPECT_EQ(env_.black_list_rebuilds, 1);
}

TEST_F(FilterLogUpdaterTest, TheThreadRunsPassesUntilStopped) {
  platform::FakeClock clock;
  platform::ScopedClockOverride use(clock);
  control_.status = 1;  // the cheapest pass
  // Start runs passes on a thread whose sleeps go through the fake clock. The test waits in real
  // time, up to 2000 times 5 ms, for three status calls, then stops the thread.
  ASSERT_TRUE(updater_.Start());
  for (int i = 0; i < 2000 && control_.status_calls < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  updater_.Stop();
  int passes = control_.status_calls;
  EXPECT_GE(passes, 3);
  // Three passes must have slept at least three pass intervals on the fake clock.
  EXPECT_GE(clock.TotalSleptMs(), FilterLogUpdater::kPassIntervalMs * 3);
  EXPECT_EQ(control_.status_calls, passes);  // stopped for good
}

}  // namespace
}  // namespace zarn
