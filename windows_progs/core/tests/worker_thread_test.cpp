#include "core/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/clock.h"

namespace zarn {
namespace {

TEST(WorkerThreadTest, StopRequestEndsSleepAndIsSeenOnlyByTheWorker) {
  EXPECT_FALSE(ThreadShouldStop());  // main thread
  std::atomic<bool> saw_stop{false};
  WorkerThread worker;
  ASSERT_TRUE(worker.Start([&] {
    while (!ThreadShouldStop()) SleepUnlessStopped(500);
    saw_stop = true;
  }));
  EXPECT_FALSE(worker.Start([] {}));  // one body at a time
  worker.RequestStop();
  worker.Join();
  EXPECT_TRUE(saw_stop);
  EXPECT_FALSE(worker.IsRunning());
}

TEST(WorkerThreadTest, RealClockSleepLastsItsTimeUnlessTheStopWakesIt) {
  using Clock = std::chrono::steady_clock;
  Clock::duration short_sleep{};
  WorkerThread sleeper;
  ASSERT_TRUE(sleeper.Start([&] {
    const Clock::time_point start = Clock::now();
    SleepUnlessStopped(30);
    short_sleep = Clock::now() - start;
    SleepUnlessStopped(600000);  // ended by the stop below, not by its time
  }));
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sleeper.RequestStop();
  sleeper.Join();
  EXPECT_GE(short_sleep, std::chrono::milliseconds(30));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

TEST(WorkerThreadTest, NoticeEndsOneSleepUntilNotified) {
  for (bool fake_clock : {false, true}) {
    platform::FakeClock clock;
    std::optional<platform::ScopedClockOverride> use;
    if (fake_clock) use.emplace(clock);
    std::atomic<int> phase{0};
    WorkerThread worker;
    ASSERT_TRUE(worker.Start([&] {
      SleepUntilNotified(600000);  // the notice given before it ends it at once
      phase = 1;
      SleepUntilNotified(600000);  // ended by the second notice
      phase = 2;
      SleepUntilNotified(600000);  // ended by the stop
      phase = 3;
    }));
    worker.Notify();
    while (phase < 1) std::this_thread::yield();
    worker.Notify();
    while (phase < 2) std::this_thread::yield();
    worker.RequestStop();
    worker.Join();
    EXPECT_EQ(phase, 3) << (fake_clock ? "fake clock" : "real clock");
  }
  SleepUntilNotified(0);  // off a worker: as SleepUnlessStopped
}

// One task's stop ends that task's sleep, and its helpers', and no more: the worker goes on.
TEST(WorkerThreadTest, ATaskStopEndsThatTaskAloneAndItsHelpersSeeIt) {
  std::atomic<bool> first_task{false};
  std::atomic<int> phase{0};
  std::atomic<bool> helper_saw_stop{false};
  WorkerThread worker;
  ASSERT_TRUE(worker.Start([&] {
    {
      ScopedTaskStop task(first_task);
      phase = 1;
      SleepUnlessStopped(600000);  // ended by the task's stop and the notice
      std::thread helper([&, stop = CurrentStop()] {
        ScopedStop follow(stop);
        helper_saw_stop = ThreadShouldStop();
      });
      helper.join();
    }
    phase = ThreadShouldStop() ? 9 : 2;  // the next task starts unstopped
    SleepUnlessStopped(600000);          // ended by the worker's own stop
    phase = 3;
  }));
  while (phase < 1) std::this_thread::yield();
  first_task = true;
  worker.Notify();
  while (phase < 2) std::this_thread::yield();
  EXPECT_EQ(phase, 2);
  EXPECT_TRUE(helper_saw_stop);
  worker.RequestStop();
  worker.Join();
  EXPECT_EQ(phase, 3);
}

TEST(WorkerThreadTest, SleepUnlessStoppedSleepsInFiftyMillisecondSlices) {
  platform::FakeClock clock;
  platform::ScopedClockOverride use(clock);
  SleepUnlessStopped(500);
  EXPECT_EQ(clock.TotalSleptMs(), 500);
  SleepUnlessStopped(0);
  SleepUnlessStopped(-5);
  EXPECT_EQ(clock.TotalSleptMs(), 500);
  SleepUnlessStopped(120);  // 0, 50, 100: three slices
  EXPECT_EQ(clock.TotalSleptMs(), 650);
}

}  // namespace
}  // namespace zarn
