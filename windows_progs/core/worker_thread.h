// Cooperative worker threads. No thread is ever killed: an owner asks its worker to stop and
// joins it, and every worker loop tests ThreadShouldStop between steps of 10 to 500 ms.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread_wake.h"

namespace zarn {

// True when the calling thread is a WorkerThread whose owner asked it to stop. False on the
// main thread and on any thread not started by WorkerThread.
bool ThreadShouldStop();

// Sleeps ms milliseconds, returning early as soon as ThreadShouldStop is true. 0 or less
// returns at once. On a WorkerThread under the real clock the thread sleeps the whole time and
// its owner's RequestStop wakes it; elsewhere (other threads, an injected clock) it sleeps in
// 50 ms slices on the process clock, testing for a stop between them.
void SleepUnlessStopped(int64_t ms);

// SleepUnlessStopped that also ends when the thread's owner calls WorkerThread::Notify: for a
// worker that waits for work handed to it. A notice that came before the call ends it at once;
// notices do not add up (one sleep consumes all). Off a WorkerThread the same as
// SleepUnlessStopped; under an injected clock a notice is seen between the 50 ms slices.
void SleepUntilNotified(int64_t ms);

// A worker's stop request as seen by the helper threads it starts (and joins before it
// returns): taken on the worker with CurrentStop, followed by a helper for as long as a
// ScopedStop lives there. On a helper ThreadShouldStop then tells the worker's stop (and the
// stop of the task at hand, ScopedTaskStop), and SleepUnlessStopped sleeps in slices.
class StopSource {
 private:
  friend StopSource CurrentStop();
  friend class ScopedStop;
  const std::atomic<bool>* flag_ = nullptr;
  const std::atomic<bool>* task_flag_ = nullptr;
};
StopSource CurrentStop();

class ScopedStop {
 public:
  explicit ScopedStop(const StopSource& source);
  ~ScopedStop();
  ScopedStop(const ScopedStop&) = delete;
  ScopedStop& operator=(const ScopedStop&) = delete;

 private:
  StopSource before_;
};

// The stop of one task among those a worker runs one after another (one user's restore
// request), beside the worker's own: while it lives on a thread, ThreadShouldStop there is also
// true once flag is set, for the helpers that follow CurrentStop too; the worker goes on with
// its next task afterwards. Whoever sets flag wakes the worker's SleepUnlessStopped with
// WorkerThread::Notify. The task stop in place before it is hidden while it lives.
class ScopedTaskStop {
 public:
  explicit ScopedTaskStop(const std::atomic<bool>& flag);
  ~ScopedTaskStop();
  ScopedTaskStop(const ScopedTaskStop&) = delete;
  ScopedTaskStop& operator=(const ScopedTaskStop&) = delete;

 private:
  const std::atomic<bool>* before_;
};

class WorkerThread {
 public:
  WorkerThread() = default;
  // Asks the thread to stop and joins it.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs body on a new thread. False when this object already runs one or the thread could not
  // be created.
  bool Start(std::function<void()> body);
  // Sets the stop flag the body sees through ThreadShouldStop, and wakes the body from
  // SleepUnlessStopped, SleepUntilNotified and a pipe Accept. Any thread; never blocks.
  void RequestStop();
  // Ends the body's current or next SleepUntilNotified, and wakes its SleepUnlessStopped to
  // look at its stop again (a task's stop). Any thread; never blocks.
  void Notify();
  bool StopRequested() const;
  // Waits for the body to return. Safe to call when never started or already joined.
  void Join();
  // True from Start until the body has returned.
  bool IsRunning() const;

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    // Wakes the worker's sleeps when the stop is requested or a notice given.
    std::mutex wake_lock;
    std::condition_variable wake;
    bool notified = false;  // guarded by wake_lock
    // Wakes the worker's platform waits (pipe Accept) when the stop is requested.
    platform::ThreadWake wake_event;
  };
  std::shared_ptr<Shared> shared_;
  // Guards shared_ against Notify from other threads while Start replaces it.
  mutable std::mutex shared_lock_;
  std::thread thread_;
};

}  // namespace zarn
