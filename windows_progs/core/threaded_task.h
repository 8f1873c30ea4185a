// An object whose work runs on a task thread of its own: derive, implement Run, call Start.
// The task is never killed: Stop asks Run to return (ThreadShouldStop turns true on the task
// thread) and waits until it has, so Run must test ThreadShouldStop, or sleep with
// SleepUnlessStopped, at least every 500 ms.
//
// A derived class must call Stop in its own destructor, before its members go: the base
// destructor runs too late, while Run may still be using them.
#pragma once

#include <memory>

#include "core/worker_thread.h"

namespace zarn {

class ThreadedTask {
 public:
  virtual ~ThreadedTask();
  ThreadedTask(const ThreadedTask&) = delete;
  ThreadedTask& operator=(const ThreadedTask&) = delete;

  // Runs Run on a new task thread, after stopping the one still there. False when the thread
  // could not be created. The owner's thread only.
  bool Start();
  // Asks Run to return and waits until it has. Safe when never started or already stopped.
  // The owner's thread only (never the task thread itself).
  void Stop();
  // True from Start until Run has returned. Any thread.
  bool IsRunning() const;
  // What the last Run returned; -1 while it runs or when it never ran.
  int ExitCode() const { return exit_code_.load(std::memory_order_acquire); }

 protected:
  ThreadedTask() = default;
  // The work, on the task thread; returns the exit code.
  virtual int Run() = 0;

 private:
  std::unique_ptr<WorkerThread> thread_;
  std::atomic<int> exit_code_{-1};
};

}  // namespace zarn
