// How long a program's GUI thread is ever kept from its event loop: a thread posts a call to
// the application every 5 ms and waits for it to run; the longest wait is the longest stall.
// For measuring programs (bench/), not for tests: it depends on the machine's speed.
#pragma once

#include <wx/app.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace zarn::testing {

class StallWatchdog {
 public:
  StallWatchdog() = default;
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;
  ~StallWatchdog() {
    if (thread_.joinable()) Stop();
  }

  void Start() {
    thread_ = std::thread([this] {
      using Clock = std::chrono::steady_clock;
      while (!stop_) {
        const Clock::time_point posted = Clock::now();
        // Shared with the posted call, which may run after this thread has ended.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        wxTheApp->CallAfter([ran] { *ran = true; });
        while (!*ran && !stop_) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const int64_t waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - posted).count();
        if (waited > longest_us_) longest_us_ = waited;
        ++probes_;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // Any thread; the GUI thread need not run its loop meanwhile.
  void Stop() {
    stop_ = true;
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
