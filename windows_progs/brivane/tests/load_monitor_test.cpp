#include "brivane/load_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn {
namespace {

// Sample n (from 1) reads n percent, except the first, which fails. The call numbered hold_at
// waits until the test moves hold_at on (or the monitor is stopped), so the test sees the
// average exactly as published after hold_at - 1 samples.
class GatedLoad : public platform::ProcessorLoad {
 public:
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    int hold_at = 1;
    bool start_ok = true;
  };
  explicit GatedLoad(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

  bool Start() override { return gate_->start_ok; }
  std::optional<double> Sample() override {
    std::unique_lock<std::mutex> guard(gate_->lock);
    const int n = ++gate_->calls;
    gate_->changed.notify_all();
    while (n >= gate_->hold_at && !ThreadShouldStop())
      gate_->changed.wait_for(guard, std::chrono::milliseconds(5));
    if (n == 1) return std::nullopt;
    return static_cast<double>(n);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class LoadMonitorTest : public ::testing::Test {
 protected:
  // Lets samples through until call `call` is held, then returns.
  void HoldAt(int call) {
    std::unique_lock<std::mutex> guard(gate_->lock);
    gate_->hold_at = call;
    gate_->changed.notify_all();
    gate_->changed.wait(guard, [&] { return gate_->calls >= call; });
  }

  platform::FakeClock clock_;  // the monitor's one-second sleeps cost nothing
  platform::ScopedClockOverride use_clock_{clock_};
  std::shared_ptr<GatedLoad::Gate> gate_ = std::make_shared<GatedLoad::Gate>();
};

TEST_F(LoadMonitorTest, AverageIsFullUntilAMinuteOfSamplesThenTheirMean) {
  LoadMonitor monitor(std::make_unique<GatedLoad>(gate_));
  HoldAt(1);
  EXPECT_EQ(monitor.GetLoadAverage(), 0.0);  // nothing published yet

  HoldAt(60);  // 59 samples
  EXPECT_EQ(monitor.GetLoadAverage(), 100.0);

  HoldAt(61);  // 60 samples: the failed first one counts as 0, then 2..60
  EXPECT_DOUBLE_EQ(monitor.GetLoadAverage(), (60.0 * 61.0 / 2.0 - 1.0) / 60.0);

  HoldAt(62);  // the oldest is dropped: 2..61
  EXPECT_DOUBLE_EQ(monitor.GetLoadAverage(), 31.5);

  monitor.Stop();
  EXPECT_EQ(monitor.ExitCode(), 0);
  EXPECT_EQ(clock_.TotalSleptMs(), 61 * LoadMonitor::kSampleIntervalMs);
}

TEST_F(LoadMonitorTest, UnreadableCountersLeaveTheAverageAtZero) {
  gate_->start_ok = false;
  LoadMonitor monitor(std::make_unique<GatedLoad>(gate_));
  while (monitor.IsRunning()) std::this_thread::yield();
  EXPECT_EQ(monitor.ExitCode(), 1);
  EXPECT_EQ(monitor.GetLoadAverage(), 0.0);
  EXPECT_EQ(gate_->calls, 0);
}

TEST(LoadMonitorRealTest, SamplesTheProcessorAndStopsPromptly) {
  LoadMonitor monitor;  // real counters and clock; the destructor must end the sampler
  double load = monitor.GetLoadAverage();
  EXPECT_GE(load, 0.0);
  EXPECT_LE(load, 100.0);
}

}  // namespace
}  // namespace zarn
