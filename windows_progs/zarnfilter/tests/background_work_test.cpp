// What the filter finds after a start (changes made while it was stopped) and the digests it
// takes in the background (so that the first change to a file is a small one).
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_fixture.h"
#include "support/log_capture.h"

namespace zarn::filter {
namespace {

using namespace zarn::filter::testing;
using BackgroundWorkTest = DaemonFixture;

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The lines after the first `skip`.
std::vector<std::string> After(const std::vector<std::string>& lines, size_t skip) {
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())), lines.end()};
}

TEST_F(BackgroundWorkTest, ChangesMadeWhileStoppedAreLoggedAtTheNextStart) {
  WriteAt(In("a.bin"), 0, std::string(3 * 4096, 'a'));
  WriteAt(In("gone.txt"), 0, "gone");
  WriteAt(In("replaced.txt"), 0, "old");
  WriteAt(In("same.txt"), 0, "same");
  StartDaemonWith(Options(nullptr, /*background=*/true));
  StartLogging();
  WaitForBackground();  // every file has its record
  daemon_->Stop();
  // Birth times come from the file system's clock, which may lag the stop's by a tick.
  platform::RealClock().SleepMs(50);

  WriteAt(In("a.bin"), 4096 + 7, "x");
  ASSERT_EQ(unlink(In("gone.txt").c_str()), 0);
  WriteAt(In("replacement"), 0, "new");
  ASSERT_EQ(rename(In("replacement").c_str(), In("replaced.txt").c_str()), 0);
  WriteAt(In("new.txt"), 0, "new");
  MakeFolders(In("sub"));
  WriteAt(In("sub/deep.txt"), 0, "deep");

  zarn::testing::LogCapture capture;
  StartDaemonWith(Options(nullptr, true));
  // The engine's next pass switches logs at once: the log it then folds holds what changed.
  std::string previous;
  const std::string next_log = log_ + ".1";
  ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(next_log), &previous));
  EXPECT_EQ(previous, WindowsOf(log_));
  const std::vector<std::string> lines = ReadLogLines(log_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{Control("STARTUP"), Control("SHUTDOWN"), Control("STARTUP")}));
  // Nothing is left in doubt: no second STARTUP.
  EXPECT_EQ(Sorted(After(lines, 3)),
            Sorted({Line(In("new.txt"), "CREATE"), Line(In("sub"), "CREATE"),
                    Line(In("sub/deep.txt"), "CREATE"),
                    Line(In("a.bin"), "WRITE", "00000000-00001000/00001000"),
                    Line(In("gone.txt"), "DELETE"), Line(In("replaced.txt"), "CREATE")}));
  EXPECT_FALSE(capture.Contains("marking the log"));

  // The files found new get records too: their first change is a small one.
  WaitForBackground();
  WriteAt(In("new.txt"), 1, "E");
  EXPECT_EQ(WaitForLines(next_log, 1),
            std::vector<std::string>{Line(In("new.txt"), "WRITE", "00000000-00000000/00000003")});
}

TEST_F(BackgroundWorkTest, AFileNeverDigestedMakesTheStartCountAsBlind) {
  WriteAt(In("never.txt"), 0, "never digested");
  StartDaemon();  // no background digesting: the file gets no record
  StartLogging();
  daemon_->Stop();
  WriteAt(In("never.txt"), 0, "changed unseen");

  zarn::testing::LogCapture capture;
  StartDaemon();
  WaitForBackground();
  // STARTUP after STARTUP: changes may have been missed.
  EXPECT_EQ(ReadLogLines(log_),
            (std::vector<std::string>{Control("STARTUP"), Control("SHUTDOWN"), Control("STARTUP"),
                                      Control("STARTUP")}));
  EXPECT_TRUE(capture.Contains(
      "Warning: Filter cannot tell whether 1 files changed while it was not watching them; "
      "marking the log"));
}

// Records reach the disk while the filter runs, not only at its stop: a crash then costs no
// more than the last second.
TEST_F(BackgroundWorkTest, RecordsReachTheDiskWhileTheFilterRuns) {
  WriteAt(In("a.bin"), 0, std::string(2 * 4096, 'a'));
  StartDaemonWith(Options(nullptr, /*background=*/true));
  StartLogging();
  WaitForBackground();
  const std::string records = root_.Under("var/lib/zarn/filter/digests.db");
  const std::string image = root_.Under("crash/digests.db");
  MakeFolders(root_.Under("crash"));
  bool recorded = false;
  for (int i = 0; i < 600 && !recorded; ++i) {
    platform::RealClock().SleepMs(50);
    // The files as a crash now would leave them.
    for (const char* suffix : {"", "-wal"})
      std::filesystem::copy_file(records + suffix, image + suffix,
                                 std::filesystem::copy_options::overwrite_existing);
    BlockDigestStore crashed(image);
    recorded = crashed.Recorded(In("a.bin")).has_value();
  }
  EXPECT_TRUE(recorded);
}

// Records lost to damage leave the start in doubt, as files never digested do; records of the
// per-file form of earlier versions are taken over, so an update leaves nothing in doubt.
class RecordsAtTheStartTest : public DaemonFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordsAtTheStartTest, DamagedOnesAreInDoubtThoseOfTheEarlierFormAreTakenOver) {
  const bool damaged = GetParam();
  const std::string records = root_.Under("var/lib/zarn/filter/digests.db");
  WriteAt(In("a.bin"), 0, std::string(3 * 4096, 'a'));
  StartDaemonWith(Options(nullptr, /*background=*/true));
  StartLogging();
  WaitForBackground();
  daemon_->Stop();
  if (damaged) {
    WriteAt(records, 0, std::string(4096, 'x'));
  } else {
    std::filesystem::remove(records);
    WriteFolderFormRecord(root_.Under("var/lib/zarn/filter/digests"), In("a.bin"));
  }
  WriteAt(In("a.bin"), 2 * 4096, "x");

  zarn::testing::LogCapture capture;
  StartDaemonWith(Options(nullptr, true));
  WaitForBackground();
  EXPECT_EQ(After(ReadLogLines(log_), 3),
            damaged ? std::vector<std::string>{Control("STARTUP")}
                    : std::vector<std::string>{
                          Line(In("a.bin"), "WRITE", "00000000-00002000/00001000")});
  EXPECT_EQ(capture.Contains("marking the log"), damaged);
  for (const char* folder : {"digests", "digests.old"})
    EXPECT_FALSE(std::filesystem::exists(root_.Under("var/lib/zarn/filter/") + folder));
}

INSTANTIATE_TEST_SUITE_P(DamagedOrEarlierForm, RecordsAtTheStartTest, ::testing::Bool());

TEST_F(BackgroundWorkTest, WithoutTheTimeOfAnOrderlyStopNewFilesMakeTheStartBlind) {
  WriteAt(In("a.txt"), 0, "a");
  StartDaemonWith(Options(nullptr, true));
  StartLogging();
  WaitForBackground();
  daemon_->Stop();
  // As after a crash: the time of the stop is unknown.
  ASSERT_EQ(unlink(root_.Under("var/lib/zarn/filter/stopped").c_str()), 0);
  WriteAt(In("b.txt"), 0, "b");

  StartDaemonWith(Options(nullptr, true));
  WaitForBackground();
  EXPECT_EQ(After(ReadLogLines(log_), 2),
            (std::vector<std::string>{Control("STARTUP"), Control("STARTUP")}));
}

TEST_F(BackgroundWorkTest, TheFirstChangeAfterTheStartIsTheChangedBlockOnly) {
  WriteAt(In("big.bin"), 0, std::string(5 * 4096, 'b'));
  MakeFolders(In("sub"));
  WriteAt(In("sub/small.txt"), 0, "small");
  StartDaemonWith(Options(nullptr, /*background=*/true));
  StartLogging();
  WaitForBackground();

  WriteAt(In("big.bin"), 2 * 4096 + 100, "changed");
  WriteAt(In("sub/small.txt"), 0, "S");
  EXPECT_EQ(Sorted(After(WaitForLines(log_, 3), 1)),
            Sorted({Line(In("big.bin"), "WRITE", "00000000-00002000/00001000"),
                    Line(In("sub/small.txt"), "WRITE", "00000000-00000000/00000005")}));
}

TEST_F(BackgroundWorkTest, AFileRenamedIntoPlaceIsDigestedInTheBackground) {
  StartDaemonWith(Options(nullptr, /*background=*/true));
  StartLogging();
  const std::string staged = root_.Under("staging.bin");
  WriteAt(staged, 0, std::string(4 * 4096, 's'));
  ASSERT_EQ(rename(staged.c_str(), In("saved.bin").c_str()), 0);
  EXPECT_EQ(WaitForLines(log_, 2).size(), 2u);  // its CREATE
  WaitForBackground();
  WriteAt(In("saved.bin"), 3 * 4096, "t");
  EXPECT_EQ(After(WaitForLines(log_, 3), 2),
            std::vector<std::string>{Line(In("saved.bin"), "WRITE", "00000000-00003000/00001000")});
}

}  // namespace
}  // namespace zarn::filter
