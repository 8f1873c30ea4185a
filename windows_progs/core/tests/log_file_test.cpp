#include "core/log_file.h"

#include <grp.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/install_paths.h"
#include "platform/clock.h"
#include "platform/file_lock.h"
#include "platform/registry.h"
#include "platform/windows_path.h"
#include "support/child_within.h"
#include "support/log_capture.h"
#include "support/scoped_time_zone.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

using testing::ReadFileOrDie;
using testing::WriteFileOrDie;

constexpr int64_t kDay = 86400;

class LogFileTest : public ::testing::Test {
 protected:
  LogFileTest() : override_(clock_) {
    std::filesystem::create_directories(root_.Under("data"));
    SetDataPath(*platform::ToWindowsPath(root_.Under("data")));
  }
  static void SetDataPath(const std::string& folder) {
    ASSERT_TRUE(platform::WriteRegString(GetProductKeyPath(), GetDataPathValueName(), folder));
  }
  std::string LogPath() const { return root_.Under("data/zarn.log"); }
  int64_t Now() { return clock_.NowUnix(); }
  static std::string Stamp(int64_t t) { return FormatLogTimeStamp(t); }

  // A fixed zone one hour east of UTC, without daylight saving, for the whole test.
  testing::ScopedTimeZone zone_{"XXX-1"};
  testing::TempRoot root_;
  platform::FakeClock clock_;
  platform::ScopedClockOverride override_;
  testing::LogCapture capture_;  // restores the process's target afterwards
};

TEST_F(LogFileTest, LineFormatAndTimeStamps) {
  tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 12;
  utc.tm_hour = 14;
  utc.tm_min = 18;
  utc.tm_sec = 47;
  int64_t t = timegm(&utc);
  EXPECT_EQ(FormatLogTimeStamp(t), "12Dec2026 15:18:47");
  EXPECT_EQ(FormatLogTimeStamp(t - 11 * kDay), "01Dec2026 15:18:47");

  struct Case {
    const char* text;
    std::optional<int64_t> time;
  } cases[] = {
      {"12Dec2026 15:18:47: Error: x", t},
      {"12dec2026 15:18:47", t},
      {"1Dec2026 15:18:47", t - 11 * kDay},
      {"12Dec2026 15:18:4", t - 43},
      {"12Dex2026 15:18:47", std::nullopt},
      {"31Feb2026 15:18:47", std::nullopt},
      {"12Dec26 15:18:47", std::nullopt},
      {"12Dec2026 24:00:00", std::nullopt},
      {"12Dec2026", std::nullopt},
      {" 12Dec2026 15:18:47", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLogTimeStamp(c.text), c.time) << c.text;

  // The record's time comes from the process clock.
  clock_.SetNowUnixMs(t * 1000 + 999);
  ASSERT_TRUE(OpenLogFile(LOG_MESSAGE));
  LogError("e %d", 1);
  LogWarning("w");
  LogMessage("m");
  LogInfo("dropped at threshold 3");
  EXPECT_EQ(ReadFileOrDie(LogPath()),
            "12Dec2026 15:18:47: Error: e 1\n12Dec2026 15:18:47: Warning: w\n12Dec2026 15:18:47: m\n");
  struct stat st {};
  ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(LogFileTest, OpenWaitsForTheDataFolder) {
  testing::TempRoot empty;  // no DataPath at all
  EXPECT_FALSE(OpenLogFile(LOG_MESSAGE));
  EXPECT_EQ(clock_.TotalSleptMs(), 30000);

  // The installer writes DataPath while the program waits.
  struct InstallingClock : platform::FakeClock {
    std::string folder;
    int sleeps = 0;
    void SleepMs(int64_t ms) override {
      FakeClock::SleepMs(ms);
      if (++sleeps == 5) SetDataPath(folder);
    }
  } installing;
  installing.folder = *platform::ToWindowsPath(empty.path());
  platform::ScopedClockOverride use(installing);
  EXPECT_TRUE(OpenLogFile(LOG_MESSAGE));
  EXPECT_EQ(installing.TotalSleptMs(), 5000);
  LogMessage("arrived");
  EXPECT_NE(ReadFileOrDie(empty.path() + "/zarn.log").find(": arrived\n"), std::string::npos);
}

TEST_F(LogFileTest, UnopenableLogKeepsThePreviousTarget) {
  std::string missing = *platform::ToWindowsPath(root_.Under("nowhere"));
  SetDataPath(missing);
  EXPECT_TRUE(OpenLogFile(LOG_WARNING));
  EXPECT_EQ(capture_.Lines(), std::vector<std::string>{"Error: Unable to open logfile " + missing + "\\zarn.log"});
  EXPECT_EQ(GetLogThreshold(), LOG_WARNING);
  LogError("still captured");
  EXPECT_TRUE(capture_.Contains("still captured"));
}

TEST_F(LogFileTest, RotationKeepsFourteenDaysWithContinuations) {
  const int64_t t = Now();
  std::string old_head = Stamp(t - 20 * kDay) + ": ";
  std::string padding;
  for (size_t i = old_head.size(); i < 259; ++i) padding += "\xC3\xA9";  // 259 characters, more bytes
  std::string recent_long = Stamp(t - kDay) + ": recent " + std::string(400, 'y') + "\n";
  struct Piece {
    std::string text;
    bool kept;
  } pieces[] = {
      {"started without time stamp\n", true},
      {Stamp(t - 15 * kDay) + ": old\n", false},
      {"old continuation\n", false},
      {Stamp(t - 14 * kDay - 1) + ": one second too old\n", false},
      {Stamp(t - 14 * kDay) + ": exactly fourteen days\n", true},
      {"its continuation\n", true},
      {old_head + padding, false},  // a long old line: its first 259 characters...
      {Stamp(t - kDay) + ": second piece\n", true},  // ...and the rest, read as a line of its own
      {recent_long, true},
      {Stamp(t - 16 * kDay) + ": old again\n", false},
      {std::string(300, 'z') + "\n", false},  // continuation of a dropped line, in two pieces
      {Stamp(t) + ": today\n", true},
  };
  std::string before, expected;
  for (const Piece& p : pieces) {
    before += p.text;
    if (p.kept) expected += p.text;
  }
  WriteFileOrDie(LogPath(), before);
  ASSERT_TRUE(OpenLogFile(LOG_MESSAGE));
  FILE* other = std::fopen(LogPath().c_str(), "a");  // another program's open stream
  ASSERT_NE(other, nullptr);

  RotateLogFile();
  EXPECT_EQ(ReadFileOrDie(LogPath()), expected);
  std::fputs("from the other program\n", other);
  std::fflush(other);
  std::fclose(other);
  LogMessage("after rotation");
  EXPECT_EQ(ReadFileOrDie(LogPath()),
            expected + "from the other program\n" + Stamp(t) + ": after rotation\n");
  EXPECT_FALSE(std::filesystem::exists(LogPath() + ".1"));
  EXPECT_FALSE(std::filesystem::exists(LogPath() + ".2"));
}

TEST_F(LogFileTest, LinesLoggedDuringRotationAreKept) {
  WriteFileOrDie(LogPath(), Stamp(Now() - 30 * kDay) + ": old\n");
  ASSERT_TRUE(OpenLogFile(LOG_MESSAGE));
  constexpr int kLines = 3000;
  std::atomic<bool> started{false};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      LogMessage("line %d", i);
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) RotateLogFile();
  writer.join();
  RotateLogFile();

  std::istringstream in(ReadFileOrDie(LogPath()));
  std::set<int> seen;
  std::string line;
  std::string prefix = Stamp(Now()) + ": line ";
  while (std::getline(in, line)) {
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_TRUE(seen.insert(std::stoi(line.substr(prefix.size()))).second) << line;
  }
  EXPECT_EQ(seen.size(), size_t{kLines});
}

// Members may open the log and lock it for as long as they like: every line still goes in, the
// first after a moment's wait and the next without one (thirty lines that each waited would take
// longer than the child is given), and a rotation leaves the log as it is.
TEST_F(LogFileTest, ALockHeldElsewhereHoldsNoLineUp) {
  const std::string old_line = Stamp(Now() - 30 * kDay) + ": old\n";
  WriteFileOrDie(LogPath(), old_line);
  ASSERT_TRUE(OpenLogFile(LOG_MESSAGE));
  const int held = open(LogPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  constexpr int kLines = 30;
  static_assert(kLines * platform::kContestedLockWaitMs > 10000);
  EXPECT_EQ(testing::RunInChildWithin(10000, [&] {
              for (int i = 0; i < kLines; ++i) LogMessage("line %d", i);
              RotateLogFile();
              LogMessage("after");
              return true;
            }),
            testing::ChildOutcome::kTrue);
  close(held);
  std::string expected = old_line;
  for (int i = 0; i < kLines; ++i) expected += Stamp(Now()) + ": line " + std::to_string(i) + "\n";
  EXPECT_EQ(ReadFileOrDie(LogPath()), expected + Stamp(Now()) + ": after\n");
}

// Folders a member made under the rotation's names are set aside (one that holds anything moved
// whole to a fresh name), so the log is still trimmed.
TEST_F(LogFileTest, FoldersUnderTheRotationsNamesAreSetAside) {
  WriteFileOrDie(LogPath(), Stamp(Now() - 30 * kDay) + ": old\n" + Stamp(Now()) + ": new\n");
  std::filesystem::create_directories(LogPath() + ".1/inside");
  std::filesystem::create_directory(LogPath() + ".2");
  RotateLogFile();
  EXPECT_EQ(ReadFileOrDie(LogPath()), Stamp(Now()) + ": new\n");
  EXPECT_FALSE(std::filesystem::exists(LogPath() + ".1"));
  EXPECT_FALSE(std::filesystem::exists(LogPath() + ".2"));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_.Under("data")))
    aside += std::filesystem::exists(e.path() / "inside") ? 1 : 0;
  EXPECT_EQ(aside, 1);
}

// The data folder is sticky: a folder of root's under a rotation name is not the engine's to set
// aside when the engine is not root, so these failures are met as another user.
TEST_F(LogFileTest, RotationFailures) {
  if (geteuid() != 0) GTEST_SKIP() << "another user is made with setuid";
  platform::MemoryRegistry registry;  // the registry's files are root's
  platform::ScopedRegistryOverride use_registry(registry);
  SetDataPath(*platform::ToWindowsPath(root_.Under("data")));
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(root_.Under("data").c_str(), 01777), 0);
  std::string content = Stamp(Now() - 30 * kDay) + ": old\n";
  WriteFileOrDie(LogPath(), content);
  ASSERT_EQ(chmod(LogPath().c_str(), 0666), 0);
  const auto as_another_user = [](const std::function<bool()>& act) {
    const pid_t pid = fork();
    if (pid == 0) _exit(setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 && act() ? 0 : 1);
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  const std::string tmp = GetDataFilePath(1) + ".1";
  std::filesystem::create_directory(LogPath() + ".1");
  EXPECT_TRUE(as_another_user([&] {
    testing::LogCapture capture;
    RotateLogFile();
    return capture.Lines() == std::vector<std::string>{"Error: Unable to open tmp logfile " + tmp +
                                                       " for log rotation"};
  }));
  EXPECT_EQ(ReadFileOrDie(LogPath()), content);

  // Without a kept-lines file the log stays as it was, and logging goes on into it.
  std::filesystem::remove(LogPath() + ".1");
  std::filesystem::create_directory(LogPath() + ".2");
  EXPECT_TRUE(as_another_user([&] {
    RotateLogFile();
    LogMessage("next");
    return !std::filesystem::exists(LogPath() + ".1");
  }));
  EXPECT_EQ(ReadFileOrDie(LogPath()), content + Stamp(Now()) + ": next\n");
}

TEST_F(LogFileTest, LinksPlantedInTheDataFolderAreNeverFollowed) {
  // Members may put entries into the data folder under any free name.
  const std::string target = root_.Under("root-only");
  WriteFileOrDie(target, "secret\n");
  const std::string content = Stamp(Now() - 30 * kDay) + ": old\n" + Stamp(Now()) + ": new\n";
  WriteFileOrDie(LogPath(), content);
  ASSERT_EQ(symlink(target.c_str(), (LogPath() + ".1").c_str()), 0);
  ASSERT_EQ(link(target.c_str(), (LogPath() + ".2").c_str()), 0);
  ASSERT_TRUE(OpenLogFile(LOG_MESSAGE));
  RotateLogFile();
  EXPECT_EQ(ReadFileOrDie(LogPath()), Stamp(Now()) + ": new\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LogPath() + ".1")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LogPath() + ".2")));
  EXPECT_EQ(ReadFileOrDie(target), "secret\n");

  // The log itself as a link: refused, logging goes on where it went.
  SetLogTarget(nullptr);
  std::filesystem::remove(LogPath());
  ASSERT_EQ(symlink(target.c_str(), LogPath().c_str()), 0);
  testing::LogCapture capture;
  EXPECT_TRUE(OpenLogFile(LOG_MESSAGE));
  LogMessage("where does this go");
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"Error: Unable to open logfile " + GetDataFilePath(1),
                                                       "where does this go"}));
  EXPECT_EQ(ReadFileOrDie(target), "secret\n");
}

}  // namespace
}  // namespace zarn
