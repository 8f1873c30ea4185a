/*
 * Tests the ThreadedTask lifecycle. Start runs Run on a thread, and Stop makes ThreadShouldStop
 * true and waits for Run to return. ExitCode reports -1 before any run and Run's return value
 * after one. A second Start must stop the running thread first, and a destructor that calls Stop
 * must end a running task.
 */
#include "core/threaded_task.h"

#include <gtest/gtest.h>

#include <atomic>

namespace zarn {
namespace {

// Runs until asked to stop, counting its runs and how many overlap.
class CountingTask : public ThreadedTask {
 public:
  // Stopping here joins the thread before the atomic members it uses are destroyed.
  ~CountingTask() override { Stop(); }
  std::atomic<int> runs{0};
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  std::atomic<bool> saw_stop{false};

 protected:
  int Run() override {
    ++runs;
    int now = ++active;
    int seen = most_active.load();
    // Raises most_active to now unless another thread already stored a larger value.
    while (now > seen && !most_active.compare_exchange_weak(seen, now)) {
    }
    while (!ThreadShouldStop()) SleepUnlessStopped(500);
    saw_stop = true;
    --active;
    return 7;
  }
};

class ReturningTask : public ThreadedTask {
 public:
  ~ReturningTask() override { Stop(); }

 protected:
  int Run() override { return 3; }
};

TEST(ThreadedTaskTest, StopAsksRunToReturnAndJoins) {
  CountingTask task;
  EXPECT_FALSE(task.IsRunning());
  EXPECT_EQ(task.ExitCode(), -1);
  task.Stop();  // never started: nothing to do
  ASSERT_TRUE(task.Start());
  task.Stop();
  EXPECT_TRUE(task.saw_stop);
  EXPECT_FALSE(task.IsRunning());
  EXPECT_EQ(task.ExitCode(), 7);
  task.Stop();  // twice is harmless
}

TEST(ThreadedTaskTest, RestartStopsTheRunningThreadFirst) {
  CountingTask task;
  ASSERT_TRUE(task.Start());
  // Each Start while running stops the earlier thread first, so three runs never overlap.
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(task.Start());
  task.Stop();
  EXPECT_EQ(task.runs, 3);
  EXPECT_EQ(task.most_active, 1);
}

TEST(ThreadedTaskTest, ExitCodeOfARunThatEndsOnItsOwn) {
  ReturningTask task;
  ASSERT_TRUE(task.Start());
  while (task.IsRunning()) SleepUnlessStopped(1);
  EXPECT_EQ(task.ExitCode(), 3);
}

TEST(ThreadedTaskTest, DestructorStopsARunningTask) {
  auto task = std::make_unique<CountingTask>();
  ASSERT_TRUE(task->Start());
  task.reset();  // must return: the destructor asks Run to end and joins
  SUCCEED();
}

}  // namespace
}  // namespace zarn
