#include "zarnfilter/filter_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/counted_log_line.h"
#include "core/filter_device.h"
#include "core/filter_list.h"
#include "core/filter_log_line.h"
#include "daemon_fixture.h"
#include "filter_test_support.h"
#include "platform/clock.h"
#include "platform/system_root.h"
#include "platform/utf16.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"
#include "support/deep_tree.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace zarn::filter {
namespace {

using namespace zarn::filter::testing;

using FilterDaemonTest = testing::DaemonFixture;

TEST_F(FilterDaemonTest, LogsEveryKindOfChangeWithRealRanges) {
  StartDaemon();
  StartLogging();
  std::vector<std::string> expected = {Control("STARTUP")};
  auto step = [&](const char* what, std::vector<std::string> lines) {
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(WaitForLines(log_, expected.size()), expected) << what;
  };

  const std::string a = In("a.txt");
  WriteAt(a, 0, std::string(5 * 4096, 'a'));
  step("new file: written whole once",
       {Line(a, "CREATE"), Line(a, "WRITE", "00000000-00000000/00005000")});

  WriteAt(a, 8192 + 10, std::string(100, 'b'));
  step("one block in the middle", {Line(a, "WRITE", "00000000-00002000/00001000")});

  WriteAt(a, 0, std::string(100, 'c'), /*append=*/true);
  step("append", {Line(a, "WRITE", "00000000-00005000/00000064")});

  ASSERT_EQ(truncate(a.c_str(), 8192), 0);
  step("shrink to a block boundary", {Line(a, "TRUNCATE", "00000000-00005064/00000000-00002000")});

  ASSERT_EQ(truncate(a.c_str(), 5000), 0);
  step("shrink into a block: its rest counts as written",
       {Line(a, "WRITE", "00000000-00001000/00000388"),
        Line(a, "TRUNCATE", "00000000-00002000/00000000-00001388")});

  const std::string b = In("b.txt");
  ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
  step("rename", {Line(a, "RENAME"), Line(b, "CREATE")});

  WriteAt(b, 0, "z");
  step("a renamed file is written whole once", {Line(b, "WRITE", "00000000-00000000/00001388")});

  const std::string sub = In("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  step("new folder", {Line(sub, "CREATE")});
  WriteAt(sub + "/c.txt", 0, "0123456789");
  step("file in the new folder",
       {Line(sub + "/c.txt", "CREATE"), Line(sub + "/c.txt", "WRITE", "00000000-00000000/0000000A")});

  const std::string staged = root_.Under("staging/x");
  MakeFolders(staged + "/y");
  WriteAt(staged + "/y/f.txt", 0, "f");
  ASSERT_EQ(rename(staged.c_str(), In("x").c_str()), 0);
  step("a tree moved in", {Line(In("x"), "CREATE"), Line(In("x/y"), "CREATE"),
                           Line(In("x/y/f.txt"), "CREATE")});
  WriteAt(In("x/y/f.txt"), 0, "g");
  step("the moved tree is watched", {Line(In("x/y/f.txt"), "WRITE", "00000000-00000000/00000001")});

  ASSERT_EQ(rename(In("x").c_str(), In("x2").c_str()), 0);
  step("a folder renamed within the tree",
       {Line(In("x"), "RENAME"), Line(In("x2"), "CREATE"), Line(In("x2/y"), "CREATE"),
        Line(In("x2/y/f.txt"), "CREATE")});
  WriteAt(In("x2/y/f.txt"), 0, "h");
  step("files of a renamed folder are written whole once",
       {Line(In("x2/y/f.txt"), "WRITE", "00000000-00000000/00000001")});

  ASSERT_EQ(unlink(b.c_str()), 0);
  step("delete", {Line(b, "DELETE")});

  struct stat st {};
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A member exchanges a folder of its own with a link to a folder only root may read, as fast
// as it can, while the filter watches, lists and digests: the filter never lists, watches or
// reads the root-only folder, so none of its names or changes is ever logged.
TEST_F(FilterDaemonTest, AFolderExchangedWithALinkNeverLeadsTheFilterElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "a member's folder needs root";
  const std::string secret = root_.Under("secret");
  MakeFolders(In("docs"));
  WriteAt(In("docs/mine.txt"), 0, "the member's");
  MakeFolders(secret);
  ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
  WriteAt(secret + "/hidden-name.txt", 0, "root's");
  ASSERT_EQ(symlink(secret.c_str(), In("docslink").c_str()), 0);
  for (const std::string& own : {watched_, In("docs"), In("docslink")}) {
    ASSERT_EQ(lchown(own.c_str(), 65534, 65534), 0);
  }
  StartDaemon();
  StartLogging();
  std::atomic<bool> stop{false};
  std::thread exchanger([&] {
    const std::string docs = In("docs");
    const std::string link = In("docslink");
    while (!stop) renameat2(AT_FDCWD, docs.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  for (int i = 0; i < 200; ++i) {
    WriteAt(secret + "/hidden-name.txt", 0, "root's " + std::to_string(i));
    platform::RealClock().SleepMs(5);
  }
  stop = true;
  exchanger.join();
  WriteAt(In("marker.txt"), 0, "m");
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    lines = ReadLogLines(log_);
    if (std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
          return line.find(OnVolume(In("marker.txt"))) != std::string::npos;
        })) {
      break;
    }
    platform::RealClock().SleepMs(10);
  }
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("hidden-name"), std::string::npos) << line;
  }
}

// A folder whose whole path passes the kernel's 4,096 bytes is listed and watched like any
// other: a change below it, too long for a line of the log, is never missed in silence: the log
// is marked as having lost track, so the engine looks for it with its scans.
TEST_F(FilterDaemonTest, AChangeBelowAFolderPastPathMaxIsNeverMissedInSilence) {
  MakeFolders(In("deep"));
  const std::vector<std::string> names = zarn::testing::NamesForLength(In("deep"), 5000);
  const int folder = zarn::testing::MakeFoldersAt(In("deep"), names);
  zarn::testing::WriteFileAtOrDie(folder, "f.txt", "before");
  StartDaemon();
  StartLogging();
  std::vector<std::string> expected = {Control("STARTUP")};
  ASSERT_EQ(WaitForLines(log_, expected.size()), expected);
  zarn::testing::WriteFileAtOrDie(folder, "f.txt", "after, and longer");
  close(folder);
  expected.push_back(Control("STARTUP"));
  EXPECT_EQ(WaitForLines(log_, expected.size()), expected);
}

// Names a Windows-form path cannot hold go into the log in their Windows form: each line keeps
// its fields, and its path leads the engine back to the very file.
TEST_F(FilterDaemonTest, EveryNameIsLoggedInItsWindowsForm) {
  StartDaemon();
  StartLogging();
  const std::string folder = In("caf\xe9 co:lon");
  const std::string file = folder + "/new\nline|pipe\\back\x80.txt";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::vector<std::string> expected = {Control("STARTUP"), Line(folder, "CREATE")};
  ASSERT_EQ(WaitForLines(log_, expected.size()), expected);  // watched from here on
  WriteAt(file, 0, "abc");
  expected.push_back(Line(file, "CREATE"));
  expected.push_back(Line(file, "WRITE", "00000000-00000000/00000003"));
  const std::vector<std::string> lines = WaitForLines(log_, expected.size());
  ASSERT_EQ(lines, expected);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::optional<FilterLogFields> fields = SplitFilterLogLine(lines[i]);
    ASSERT_TRUE(fields.has_value()) << lines[i];
    EXPECT_EQ(fields->device, kVolume1);
    EXPECT_EQ(platform::ToPosixPath("C:" + std::string(fields->path)), i == 1 ? folder : file);
  }
}

// Counts the waits that found no event pending.
class QuietWaitCounter : public ForwardingChangeSource {
 public:
  using ForwardingChangeSource::ForwardingChangeSource;
  int Wait(int timeout_ms, std::vector<ChangeEvent>* events) override {
    const size_t before = events->size();
    const int rc = ForwardingChangeSource::Wait(timeout_ms, events);
    if (rc == 0 && events->size() == before) ++quiet;
    return rc;
  }
  std::atomic<int> quiet{0};
};

// A file that a folder scan logged as created is remembered only until the events queued
// meanwhile are handled. Kept longer, it piled up for ever (most such files are never touched
// again), and a file that came with a folder moved in hid the creation of a new file under its
// name once the folder had gone and come back.
TEST_F(FilterDaemonTest, AFileLoggedByAScanDoesNotHideALaterCreation) {
  int error = 0;
  std::unique_ptr<ChangeSource> inotify = CreateInotifySource(&error);
  ASSERT_TRUE(inotify);
  QuietWaitCounter source(*inotify);
  StartDaemon(&source);
  StartLogging();
  std::vector<std::string> expected = {Control("STARTUP")};
  auto step = [&](const char* what, std::vector<std::string> lines) {
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(WaitForLines(log_, expected.size()), expected) << what;
  };

  const std::string staged = root_.Under("staging/x");
  MakeFolders(staged);
  WriteAt(staged + "/f.txt", 0, "f");
  ASSERT_EQ(rename(staged.c_str(), In("x").c_str()), 0);
  step("a folder moved in", {Line(In("x"), "CREATE"), Line(In("x/f.txt"), "CREATE")});
  // Two waits that found nothing: the one after the scan has been dealt with in full.
  const int quiet = source.quiet;
  for (int i = 0; i < 1000 && source.quiet < quiet + 2; ++i) platform::RealClock().SleepMs(10);
  ASSERT_GE(source.quiet, quiet + 2);

  ASSERT_EQ(rename(In("x").c_str(), root_.Under("staging/x2").c_str()), 0);
  step("moved out", {Line(In("x"), "RENAME")});
  ASSERT_EQ(mkdir(In("x").c_str(), 0755), 0);
  step("made again", {Line(In("x"), "CREATE")});
  WriteAt(In("x/f.txt"), 0, "new");
  step("a new file under the old name",
       {Line(In("x/f.txt"), "CREATE"), Line(In("x/f.txt"), "WRITE", "00000000-00000000/00000003")});
  daemon_->Stop();  // before its source goes
  daemon_.reset();
}

TEST_F(FilterDaemonTest, RestartKeepsLogAndListWithShutdownThenStartup) {
  StartDaemon();
  StartLogging();
  WriteAt(In("a.txt"), 0, "abc");
  ASSERT_EQ(WaitForLines(log_, 3).size(), 3u);
  daemon_->Stop();
  StartDaemon();
  WriteAt(In("a.txt"), 1, "X");
  std::vector<std::string> expected = {
      Control("STARTUP"),      Line(In("a.txt"), "CREATE"),
      Line(In("a.txt"), "WRITE", "00000000-00000000/00000003"),
      Control("SHUTDOWN"),     Control("STARTUP"),
      Line(In("a.txt"), "WRITE", "00000000-00000000/00000003")};
  EXPECT_EQ(WaitForLines(log_, expected.size()), expected);
}

TEST_F(FilterDaemonTest, ListedFolderIsRecordedWhenItAppearsAndAfterItComesBack) {
  StartDaemon();
  std::string previous;
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(log_), &previous));
  const std::string deep = In("later/deep");
  LoadList({deep});
  std::vector<std::string> expected = {Control("STARTUP")};
  auto step = [&](const char* what, std::vector<std::string> lines) {
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(WaitForLines(log_, expected.size()), expected) << what;
  };

  ASSERT_EQ(mkdir(In("later").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  step("the folder appears", {Line(deep, "CREATE")});
  WriteAt(deep + "/f", 0, "1");
  step("its files are recorded", {Line(deep + "/f", "CREATE"),
                                  Line(deep + "/f", "WRITE", "00000000-00000000/00000001")});
  ASSERT_EQ(unlink((deep + "/f").c_str()), 0);
  ASSERT_EQ(rmdir(deep.c_str()), 0);
  step("removed", {Line(deep + "/f", "DELETE"), Line(deep, "DELETE")});
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  step("back again", {Line(deep, "CREATE")});
  WriteAt(deep + "/g", 0, "2");
  step("recorded again", {Line(deep + "/g", "CREATE"),
                          Line(deep + "/g", "WRITE", "00000000-00000000/00000001")});
  WriteAt(In("elsewhere.txt"), 0, "not listed");
  WriteAt(deep + "/g", 0, "3");
  step("nothing outside the listed folder", {Line(deep + "/g", "WRITE", "00000000-00000000/00000001")});
}

// A listed folder that a user's link stands above is not there for the filter: a folder above
// the link is watched, and the listed folder is taken in when a real one appears at its place.
TEST_F(FilterDaemonTest, AListedFolderBehindAUsersLinkIsWatchedFromAboveUntilItIsReal) {
  if (geteuid() != 0) GTEST_SKIP() << "a member's link is made by changing its owner";
  StartDaemon();
  std::string previous;
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(log_), &previous));
  ASSERT_EQ(mkdir(In("elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(In("elsewhere/deep").c_str(), 0755), 0);
  ASSERT_EQ(symlink(In("elsewhere").c_str(), In("m").c_str()), 0);
  ASSERT_EQ(lchown(In("m").c_str(), 65534, 65534), 0);
  const std::string deep = In("m/deep");
  LoadList({deep});
  std::vector<std::string> expected = {Control("STARTUP")};
  auto step = [&](const char* what, std::vector<std::string> lines) {
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(WaitForLines(log_, expected.size()), expected) << what;
  };

  ASSERT_EQ(unlink(In("m").c_str()), 0);
  ASSERT_EQ(mkdir(In("m").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  step("the real folder appears", {Line(deep, "CREATE")});
  WriteAt(deep + "/f", 0, "1");
  step("its files are recorded", {Line(deep + "/f", "CREATE"),
                                  Line(deep + "/f", "WRITE", "00000000-00000000/00000001")});
}

// A listed folder's own end is recorded as any other folder's would be: the reader must learn
// that the files it held are gone. A listed folder below another listed one is reported by its
// parent's watch, once.
TEST_F(FilterDaemonTest, ListedFolderThatGoesAwayIsRecordedOnce) {
  StartDaemon();
  std::string previous;
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(log_), &previous));
  const std::string bob = root_.Under("home/bob");
  const std::string nested = In("nested");
  MakeFolders(bob);
  MakeFolders(nested);
  LoadList({watched_, nested, bob});
  std::vector<std::string> expected = {Control("STARTUP")};
  auto step = [&](const char* what, std::vector<std::string> lines) {
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_EQ(WaitForLines(log_, expected.size()), expected) << what;
  };

  WriteAt(bob + "/f", 0, "1");
  step("a file in it", {Line(bob + "/f", "CREATE"),
                        Line(bob + "/f", "WRITE", "00000000-00000000/00000001")});
  ASSERT_EQ(rename(bob.c_str(), root_.Under("home/bob.old").c_str()), 0);
  step("renamed away: its old path", {Line(bob, "RENAME")});
  MakeFolders(bob);
  step("back again", {Line(bob, "CREATE")});
  WriteAt(bob + "/g", 0, "2");
  step("and watched", {Line(bob + "/g", "CREATE"),
                       Line(bob + "/g", "WRITE", "00000000-00000000/00000001")});
  ASSERT_EQ(unlink((bob + "/g").c_str()), 0);
  ASSERT_EQ(rmdir(bob.c_str()), 0);
  step("removed: its files, then itself", {Line(bob + "/g", "DELETE"), Line(bob, "DELETE")});

  ASSERT_EQ(rmdir(nested.c_str()), 0);
  WriteAt(In("after"), 0, "3");
  step("a listed folder inside another one",
       {Line(nested, "DELETE"), Line(In("after"), "CREATE"),
        Line(In("after"), "WRITE", "00000000-00000000/00000001")});
}

// Makes one folder unwatchable and drops the event queue on request.
class LossySource : public ForwardingChangeSource {
 public:
  using ForwardingChangeSource::ForwardingChangeSource;
  int AddWatch(const std::string& folder, int* watch) override {
    if (folder.size() > 8 && folder.compare(folder.size() - 8, 8, "/nowatch") == 0) return ENOSPC;
    return ForwardingChangeSource::AddWatch(folder, watch);
  }
  int Wait(int timeout_ms, std::vector<ChangeEvent>* events) override {
    if (overflow.exchange(false)) {
      events->push_back({-1, kChangeOverflow, 0, ""});
      return 0;
    }
    return ForwardingChangeSource::Wait(timeout_ms, events);
  }
  std::atomic<bool> overflow{false};
};

TEST_F(FilterDaemonTest, LostEventsGiveStartupWithoutShutdown) {
  zarn::testing::LogCapture capture;
  int error = 0;
  std::unique_ptr<ChangeSource> inotify = CreateInotifySource(&error);
  ASSERT_TRUE(inotify);
  LossySource lossy(*inotify);
  StartDaemon(&lossy);
  StartLogging();

  ASSERT_EQ(mkdir(In("nowatch").c_str(), 0755), 0);
  std::vector<std::string> expected = {Control("STARTUP"), Line(In("nowatch"), "CREATE"),
                                       Control("STARTUP")};
  EXPECT_EQ(WaitForLines(log_, expected.size()), expected);
  EXPECT_TRUE(capture.Contains("Filter cannot watch"));
  // The log is blind from its first mark on: a second loss marks only the next log.
  lossy.overflow = true;
  while (lossy.overflow) platform::RealClock().SleepMs(5);
  WriteAt(In("after.txt"), 0, "");
  expected.push_back(Line(In("after.txt"), "CREATE"));
  EXPECT_EQ(WaitForLines(log_, expected.size()), expected);
  const std::string next = log_ + ".1";
  std::string previous;
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(next), &previous));
  lossy.overflow = true;
  EXPECT_EQ(WaitForLines(next, 1), std::vector<std::string>{Control("STARTUP")});
  daemon_->Stop();
  daemon_.reset();
}

// A member renames a file back and forth under a path too long for any log line, so that no
// change to it can be recorded: each log is marked blind once, however many changes it lost,
// and the journal gets the warnings once a minute with their counts, never one per change.
TEST_F(FilterDaemonTest, ChangesUnderATooLongPathMarkEachLogOnceAndAreCounted) {
  zarn::testing::LogCapture capture;
  StartDaemon();
  StartLogging();
  auto count = [&](const std::string& fragment) {
    const std::vector<std::string> lines = capture.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(fragment) != std::string::npos;
    });
  };
  // Folders down to one of 4,060 bytes, whose lines do not fit (a line holds 4,095 characters
  // with the time, the device and the operation), and a file in it (shorter than PATH_MAX).
  std::string deep = watched_;
  while (deep.size() < 3850) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  deep += "/" + std::string(4059 - deep.size(), 'e');
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  // The deepest folder's line does not fit: it marks the log once the folder is watched.
  auto marks = [&](const std::string& log) {
    const std::vector<std::string> lines = ReadLogLines(log);
    return std::count(lines.begin(), lines.end(), Control("STARTUP"));
  };
  for (int i = 0; i < 500 && marks(log_) < 2; ++i) platform::RealClock().SleepMs(10);
  ASSERT_EQ(marks(log_), 2);  // the log's own start, and the mark
  deep += "/" + std::string(20, 'f');
  const std::string other = deep.substr(0, deep.size() - 1) + "g";
  WriteAt(deep, 0, "");
  const int kRenames = 100;
  for (int i = 0; i < kRenames; ++i) {
    ASSERT_EQ(std::rename(deep.c_str(), other.c_str()), 0);
    ASSERT_EQ(std::rename(other.c_str(), deep.c_str()), 0);
  }
  // Its line comes once every event before it was handled: events come in order.
  WriteAt(In("sync1"), 0, "");
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    lines = ReadLogLines(log_);
    if (!lines.empty() && lines.back() == Line(In("sync1"), "CREATE")) break;
    platform::RealClock().SleepMs(10);
  }
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back(), Line(In("sync1"), "CREATE"));
  EXPECT_EQ(marks(log_), 2);
  EXPECT_EQ(count("Filter cannot record "), 1);
  EXPECT_EQ(count("Filter lost track of changes; marking the log"), 1);

  const std::string next = log_ + ".1";
  std::string previous;
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(next), &previous));
  ASSERT_EQ(std::rename(deep.c_str(), other.c_str()), 0);
  WriteAt(In("sync2"), 0, "");
  EXPECT_EQ(WaitForLines(next, 2),
            (std::vector<std::string>{Control("STARTUP"), Line(In("sync2"), "CREATE")}));
  EXPECT_EQ(capture.Lines().size(), 2u);

  // A minute on, the counts held back come in one line each.
  clock_.Advance(CountedLogLine::kIntervalMs);
  for (int i = 0; i < 500 && capture.Lines().size() < 4; ++i) platform::RealClock().SleepMs(10);
  EXPECT_EQ(count("Filter could not record "), 1);
  EXPECT_EQ(count("Filter lost track of changes "), 1);
  EXPECT_EQ(capture.Lines().size(), 4u);
  for (const std::string& line : capture.Lines()) {
    EXPECT_LT(line.size(), 4200u);
    if (line.find("could not record") != std::string::npos) {
      EXPECT_GE(std::stoll(line.substr(line.find("record ") + 7)), 4 * kRenames) << line;
    }
  }
}

// A user who renames a file back and forth in a watched folder cannot grow a log past its bound:
// the log is marked blind once (a STARTUP line, which the engine reads as changes missed and
// recovers with a scan) and takes nothing more until the engine switches to the next log, which
// records again.
TEST_F(FilterDaemonTest, ALogPastItsBoundIsMarkedBlindOnceAndTakesNothingMore) {
  zarn::testing::LogCapture capture;
  constexpr int64_t kBound = 4096;
  FilterDaemonOptions options = Options();
  options.max_log_bytes = kBound;
  StartDaemonWith(options);
  StartLogging();
  WriteAt(In("a"), 0, "x");
  const std::string second = log_ + ".1";
  std::string previous;
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(second), &previous));
  auto rename_loop = [&](int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_EQ(std::rename(In("a").c_str(), In("b").c_str()), 0);
      ASSERT_EQ(std::rename(In("b").c_str(), In("a").c_str()), 0);
    }
  };
  auto marked = [&] {
    const std::vector<std::string> lines = ReadLogLines(second);
    return !lines.empty() && lines.back() == Control("STARTUP");
  };
  rename_loop(100);
  for (int i = 0; i < 500 && !marked(); ++i) platform::RealClock().SleepMs(10);
  ASSERT_TRUE(marked());
  const std::vector<std::string> lines = ReadLogLines(second);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), Control("STARTUP")), 1);
  EXPECT_GT(lines.size(), 4u);
  const auto size = std::filesystem::file_size(second);
  EXPECT_LE(size, static_cast<uintmax_t>(kBound) + (Control("STARTUP").size() + 1) * 2);
  EXPECT_TRUE(capture.Contains("Filter log " + second +
                               " is full; changes are dropped until the next log"));

  rename_loop(20);
  platform::RealClock().SleepMs(300);
  EXPECT_EQ(std::filesystem::file_size(second), size);

  const std::string third = log_ + ".2";
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(third), &previous));
  ASSERT_EQ(std::rename(In("a").c_str(), In("b").c_str()), 0);
  const std::vector<std::string> next = WaitForLines(third, 1);
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.front(), Line(In("a"), "RENAME"));
}

TEST_F(FilterDaemonTest, DeviceCalls) {
  zarn::testing::LogCapture capture;
  EXPECT_EQ(GetFilterStatus(), -2);
  std::string previous = "x";
  EXPECT_FALSE(SwitchFilterLogFile(WindowsOf(log_), &previous));
  EXPECT_FALSE(ReloadFilterList(WindowsOf(root_.Under("none.flt"))));

  StartDaemon();
  EXPECT_EQ(GetFilterStatus(), 0);
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(log_), &previous));
  EXPECT_EQ(previous, "");
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(log_ + ".1"), &previous));
  EXPECT_EQ(previous, WindowsOf(log_));  // answered with "\??\", returned without
  EXPECT_FALSE(ReloadFilterList(WindowsOf(root_.Under("none.flt"))));
  EXPECT_EQ(GetFilterStatus(), 0);
  // The first log says logging started; switching writes nothing more.
  EXPECT_EQ(ReadLogLines(log_), std::vector<std::string>{Control("STARTUP")});
  EXPECT_EQ(ReadLogLines(log_ + ".1"), std::vector<std::string>{});
}

TEST_F(FilterDaemonTest, RefusesBadRequests) {
  zarn::testing::LogCapture capture;
  StartDaemon();
  const platform::PeerCredentials member{1000, 1000, 1};
  const platform::PeerCredentials root{0, 0, 1};
  const std::vector<uint8_t> path = platform::EncodeUtf16Le("\\??\\" + WindowsOf(log_));
  struct Case {
    const char* what;
    FilterRequest request;
    platform::PeerCredentials peer;
    uint32_t error;
  } cases[] = {
      {"new log from a non-root peer", {FILTER_IOCTL_SET_LOG, 8192, path}, member,
       kFilterErrorAccessDenied},
      {"odd byte count", {FILTER_IOCTL_SET_LOG, 8192, {'C', 0, ':'}}, root,
       kFilterErrorInvalidParameter},
      {"relative path", {FILTER_IOCTL_LOAD_LIST, 8192, platform::EncodeUtf16Le("a\\b")}, root,
       kFilterErrorInvalidParameter},
      {"unknown code", {0x12345, 8192, {}}, root, kFilterErrorInvalidFunction},
      {"status buffer too small", {FILTER_IOCTL_STATUS, 2, {}}, root,
       kFilterErrorInsufficientBuffer},
      {"status", {FILTER_IOCTL_STATUS, 4, {}}, member, kFilterErrorNone},
      // A list of a member's choosing would make root read that file and watch what it names.
      {"list from a non-root peer", {FILTER_IOCTL_LOAD_LIST, 8192, path}, member,
       kFilterErrorAccessDenied},
      {"the installation's list from a non-root peer",
       {FILTER_IOCTL_LOAD_LIST, 8192, platform::EncodeUtf16Le(WindowsOf(FilterState::ListPath()))},
       member, kFilterErrorGenFailure},  // read, but not there
  };
  for (const Case& c : cases) EXPECT_EQ(daemon_->Handle(c.request, c.peer).error, c.error) << c.what;
  struct stat st {};
  EXPECT_NE(stat(log_.c_str(), &st), 0);

  // A frame over the cap ends that connection; the device goes on serving.
  std::unique_ptr<platform::PipeConnection> raw =
      platform::OpenSocketAt(platform::FilterDevicePath());
  ASSERT_TRUE(raw);
  std::vector<uint8_t> frame = EncodeFilterRequest({FILTER_IOCTL_STATUS, 4, {}});
  frame[8] = 0x00;
  frame[9] = 0x00;
  frame[10] = 0x02;  // 128 KiB of input announced
  ASSERT_TRUE(raw->WriteAll(frame.data(), frame.size()));
  uint8_t answer[8];
  EXPECT_FALSE(raw->ReadExact(answer, sizeof(answer)));
  EXPECT_EQ(GetFilterStatus(), 0);
  EXPECT_TRUE(capture.Contains("request of 131072 bytes refused"));
}

// The data folder is shared with the group's members: a log name a member planted something
// under is refused, never appended to.
TEST_F(FilterDaemonTest, ALogNameAMemberPlantedIsRefused) {
  zarn::testing::LogCapture capture;
  StartDaemon();
  const std::string target = root_.Under("root-only");
  zarn::testing::WriteFileOrDie(target, "secret\n");
  for (bool hard : {false, true}) {
    unlink(log_.c_str());
    ASSERT_EQ(hard ? link(target.c_str(), log_.c_str()) : symlink(target.c_str(), log_.c_str()), 0);
    std::string previous;
    EXPECT_FALSE(SwitchFilterLogFile(WindowsOf(log_), &previous)) << hard;
  }
  EXPECT_TRUE(capture.Contains("Filter refused log file " + log_));
  unlink(log_.c_str());
  StartLogging();  // the name free again: a log of the daemon's own
  EXPECT_EQ(zarn::testing::ReadFileOrDie(target), "secret\n");
}

// A list that cannot be read leaves nothing watched: the status word says so until a list is
// loaded, and the log then says that changes may have been missed.
TEST_F(FilterDaemonTest, AnUnreadableListIsReportedUntilAListIsLoaded) {
  StartDaemon();
  StartLogging();
  daemon_->Stop();
  const std::string list = FilterState::ListPath();
  WriteAt(list, 0, "x", /*append=*/true);  // one byte more: not whole UTF-16

  zarn::testing::LogCapture capture;
  StartDaemon();
  EXPECT_EQ(GetFilterStatus(), static_cast<int>(kFilterStatusListUnreadable));
  EXPECT_TRUE(capture.Contains("Error: Filter cannot read its folder list " + list +
                               " (it is not UTF-16 text)"));
  WriteAt(In("unseen.txt"), 0, "not watched");

  LoadList({watched_});
  EXPECT_EQ(GetFilterStatus(), 0);
  WriteAt(In("seen.txt"), 0, "watched");
  EXPECT_EQ(WaitForLines(log_, 6),
            (std::vector<std::string>{Control("STARTUP"), Control("SHUTDOWN"), Control("STARTUP"),
                                      Control("STARTUP"), Line(In("seen.txt"), "CREATE"),
                                      Line(In("seen.txt"), "WRITE", "00000000-00000000/00000007")}));
}

TEST_F(FilterDaemonTest, ADamagedListIsRefusedAndTheListInForceStays) {
  zarn::testing::LogCapture capture;
  StartDaemon();
  StartLogging();
  struct Case {
    const char* what;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"odd length", "\\", "it is not UTF-16 text"},
      {"unfinished line", "\\Device\\HarddiskVolume1:\\home", "its last line is unfinished"},
      {"no device", ":\\home\n", "a line is not \"<device>:<path>\""},
      {"empty line", "\n", "a line is not \"<device>:<path>\""},
  };
  const std::string damaged = root_.Under("damaged.flt");
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = platform::EncodeUtf16Le(c.bytes);
    if (std::string(c.what) == "odd length") bytes.push_back('x');
    zarn::testing::WriteFileOrDie(damaged, std::string(bytes.begin(), bytes.end()));
    EXPECT_FALSE(ReloadFilterList(WindowsOf(damaged))) << c.what;
    EXPECT_TRUE(capture.Contains(std::string("(") + c.why + ")")) << c.what;
  }
  EXPECT_EQ(GetFilterStatus(), 0);
  WriteAt(In("still.txt"), 0, "s");
  EXPECT_EQ(WaitForLines(log_, 3).size(), 3u);
}

// The filter runs as root: a damaged state must never make it create or read a file anywhere
// but its own files.
TEST_F(FilterDaemonTest, PathsFromADamagedStateAreNotUsed) {
  const std::string state = root_.Under("var/lib/zarn/filter");
  MakeFolders(state);
  const std::string here = root_.Under("cwd");
  MakeFolders(here);
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(here.c_str()), 0);
  struct Case {
    std::string log;
    std::string list;
  } cases[] = {
      {"garbage\x01.log", "zarn.flt"},
      {root_.Under("etc/cron.d/zarn"), root_.Under("etc/shadow")},
      {root_.Under("var/lib/zarn/data/../../../../etc/x"), FilterState::ListPath() + "/"},
      {root_.Under("var/lib/zarn/data/filter_raw.log.x"), FilterState::ListPath() + ".tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    zarn::testing::WriteFileOrDie(state + "/log", c.log);
    zarn::testing::WriteFileOrDie(state + "/list", c.list);
    zarn::testing::LogCapture capture;
    StartDaemon();
    EXPECT_TRUE(capture.Contains("Filter ignores the log it remembers"));
    EXPECT_TRUE(capture.Contains("Filter ignores the list it remembers"));
    // A list was remembered but is not to be trusted: nothing is watched, and it says so.
    EXPECT_EQ(daemon_->Status(), kFilterStatusListUnreadable);
    std::string previous_log = "x";
    ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(log_), &previous_log));
    EXPECT_EQ(previous_log, "");  // no log was opened
    daemon_->Stop();
    daemon_.reset();
    std::remove(log_.c_str());
  }
  EXPECT_EQ(chdir(previous), 0);
  EXPECT_TRUE(std::filesystem::is_empty(here));
  EXPECT_FALSE(std::filesystem::exists(root_.Under("etc")));
}

// A client that connects and says nothing holds up no other client.
TEST_F(FilterDaemonTest, AnIdleClientDoesNotHoldTheDevice) {
  FilterDaemonOptions options = Options();
  options.device_limits.request_timeout_ms = 600000;
  StartDaemonWith(options);
  std::vector<std::unique_ptr<platform::PipeConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(platform::OpenSocketAt(platform::FilterDevicePath()));
    ASSERT_TRUE(idle.back());
  }
  EXPECT_EQ(GetFilterStatus(), 0);
  std::string previous;
  EXPECT_TRUE(SwitchFilterLogFile(WindowsOf(log_), &previous));
  for (auto& connection : idle) {
    size_t available = 1;
    EXPECT_TRUE(connection->PeekAvailable(&available));  // still open, still unanswered
    EXPECT_EQ(available, 0u);
  }
  daemon_->Stop();  // ends the idle clients' waits too
  for (auto& connection : idle) {
    size_t available = 0;
    EXPECT_FALSE(connection->PeekAvailable(&available));
  }
}

}  // namespace
}  // namespace zarn::filter
