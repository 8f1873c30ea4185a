// A filter daemon in a temporary root whose only volume is "/", on a fixed clock (so every log
// line's time is known), watching "home/alice" once the engine's first steps are played.
#pragma once

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/filter_device.h"
#include "core/filter_list.h"
#include "filter_test_support.h"
#include "platform/clock.h"
#include "platform/system_root.h"
#include "platform/volumes.h"
#include "support/temp_root.h"
#include "zarnfilter/filter_daemon.h"

namespace zarn::filter::testing {

class DaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeFolders(watched_);
    MakeFolders(root_.Under("var/lib/zarn/data"));
    MakeFolders(platform::WindowsFolder());
  }
  void TearDown() override {
    if (daemon_) daemon_->Stop();
  }

  // Background digesting is off unless a test is about it: the lines of the live changes then
  // do not depend on whether a file was digested before.
  FilterDaemonOptions Options(ChangeSource* source = nullptr, bool background = false) const {
    FilterDaemonOptions options = DefaultFilterDaemonOptions();
    options.source = source;
    options.background_digests = background;
    options.digest_bytes_per_s = 0;
    return options;
  }
  void StartDaemon(ChangeSource* source = nullptr) { StartDaemonWith(Options(source)); }
  void StartDaemonWith(const FilterDaemonOptions& options) {
    daemon_ = std::make_unique<FilterDaemon>(options);
    std::string error;
    ASSERT_TRUE(daemon_->Start(&error)) << error;
  }
  // Waits (up to a minute) until the daemon's background work is done.
  void WaitForBackground() {
    for (int i = 0; i < 6000 && !daemon_->BackgroundIdle(); ++i) platform::RealClock().SleepMs(10);
    ASSERT_TRUE(daemon_->BackgroundIdle());
  }

  // Has the daemon load a list of folders (POSIX) and waits until it has compared what it
  // recorded of them before, so that only live changes make lines from then on.
  void LoadList(const std::set<std::string>& folders) {
    std::set<std::string> windows;
    for (const std::string& folder : folders) windows.insert(WindowsOf(folder));
    ASSERT_TRUE(WriteFilterList(windows));
    WaitForBackground();
  }

  // The engine's first steps: a log, then the list of watched folders.
  void StartLogging() {
    std::string previous;
    ASSERT_TRUE(SwitchFilterLogFile(WindowsOf(log_), &previous));
    EXPECT_EQ(previous, "");
    LoadList({watched_});
  }

  std::string Line(const std::string& posix, const std::string& operation,
                   const std::string& parameter = {}) const {
    return FormatLogLine(time_, kVolume1, OnVolume(posix), operation, parameter);
  }
  std::string Control(const std::string& word) const {
    return FormatLogLine(time_, word, "VKT", "");
  }
  std::string In(const std::string& relative) const { return watched_ + "/" + relative; }

  zarn::testing::TempRoot root_;
  platform::FakeVolumes volumes_{kRootOnlyMountInfo};
  platform::ScopedVolumesOverride use_volumes_{volumes_};
  platform::FakeClock clock_;
  platform::ScopedClockOverride use_clock_{clock_};
  const int64_t time_ = FileTimeNow();
  const std::string watched_ = root_.Under("home/alice");
  const std::string log_ = root_.Under("var/lib/zarn/data/filter_raw.log");
  std::unique_ptr<FilterDaemon> daemon_;
};

}  // namespace zarn::filter::testing
