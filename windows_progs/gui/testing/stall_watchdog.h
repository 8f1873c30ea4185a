// StallWatchdog: how long a program's GUI thread is ever kept from its event loop. A thread
// posts a call to the GUI thread every 5 ms and waits for it to run; the longest wait is the
// longest stall. Start and Stop on the GUI thread.
#pragma once

#include <wx/app.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "gui/testing/gui_test.h"

namespace zarn::testing {

class StallWatchdog {
  using Clock = std::chrono::steady_clock;

 public:
  void Start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        const Clock::time_point posted = Clock::now();
        std::atomic<bool> ran{false};
        wxTheApp->CallAfter([&ran] { ran = true; });
        while (!ran) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - posted).count();
        if (waited > longest_us_) longest_us_ = waited;
        ++probes_;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Call from the GUI thread while it keeps running its loop.
  void Stop() {
    stop_ = true;
    WaitFor([this] { return false; }, 50);
    thread_.join();
  }
  int64_t longest_us() const { return longest_us_; }
  int64_t probes() const { return probes_; }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longest_us_{0};
  std::atomic<int64_t> probes_{0};
};

}  // namespace zarn::testing
