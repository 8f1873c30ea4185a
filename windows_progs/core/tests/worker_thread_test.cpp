#include "core/worker_thread.h"

#include <gtest/gtest.h>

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
