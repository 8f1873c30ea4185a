/*
 * Per-thread pointers tie the free functions to the WorkerThread that runs the thread. Start's
 * thread body points them at its Shared block, so ThreadShouldStop, SleepUnlessStopped and
 * SleepUntilNotified use that worker's stop flag, notice and condition variable; the body clears
 * them again when it returns. ScopedStop and ScopedTaskStop swap only the stop-flag pointers for
 * their lifetime and then restore the old ones, so helper threads follow a worker's stop without
 * its wake pointers. The Shared block is held by shared_ptr in both the owner and the thread
 * lambda.
 */
#include "core/worker_thread.h"

#include <chrono>
#include <system_error>

#include "platform/clock.h"

namespace zarn {
namespace {
thread_local const std::atomic<bool>* t_stop_flag = nullptr;
thread_local const std::atomic<bool>* t_task_stop_flag = nullptr;  // ScopedTaskStop
// The waiting side of the worker's stop flag; null off WorkerThreads.
thread_local std::mutex* t_wake_lock = nullptr;
thread_local std::condition_variable* t_wake = nullptr;
thread_local bool* t_notified = nullptr;  // guarded by *t_wake_lock
}  // namespace

// Either flag being set means stop; a null pointer counts as not set.
bool ThreadShouldStop() {
  const std::atomic<bool>* flag = t_stop_flag;
  const std::atomic<bool>* task = t_task_stop_flag;
  return (flag != nullptr && flag->load(std::memory_order_acquire)) ||
         (task != nullptr && task->load(std::memory_order_acquire));
}

StopSource CurrentStop() {
  StopSource source;
  source.flag_ = t_stop_flag;
  source.task_flag_ = t_task_stop_flag;
  return source;
}

// The pair in place is saved first and restored by the destructor, so nested scopes unwind in
// reverse order.
ScopedStop::ScopedStop(const StopSource& source) : before_(CurrentStop()) {
  t_stop_flag = source.flag_;
  t_task_stop_flag = source.task_flag_;
}

ScopedStop::~ScopedStop() {
  t_stop_flag = before_.flag_;
  t_task_stop_flag = before_.task_flag_;
}

ScopedTaskStop::ScopedTaskStop(const std::atomic<bool>& flag) : before_(t_task_stop_flag) {
  t_task_stop_flag = &flag;
}

ScopedTaskStop::~ScopedTaskStop() { t_task_stop_flag = before_; }

void SleepUnlessStopped(int64_t ms) {
  platform::Clock& clock = platform::CurrentClock();
  // The wait is used only with a condition variable and the real clock; otherwise time passes
  // through clock.SleepMs.
  if (ms > 0 && t_wake != nullptr && &clock == &platform::RealClock()) {
    // One wait rather than a wake-up every slice: an idle engine has many sleeping workers.
    std::unique_lock<std::mutex> hold(*t_wake_lock);
    // The predicate is tested before the wait and after every wake, so a stop set earlier returns
    // at once, and a Notify wake picks up a task stop.
    t_wake->wait_for(hold, std::chrono::milliseconds(ms), [] { return ThreadShouldStop(); });
    return;
  }
  // Rounds up to whole slices: ms = 120 sleeps 50 three times, 150 ms in all.
  for (int64_t elapsed = 0; elapsed < ms; elapsed += 50) {
    if (ThreadShouldStop()) return;
    clock.SleepMs(50);
  }
}

void SleepUntilNotified(int64_t ms) {
  if (t_wake == nullptr) {
    SleepUnlessStopped(ms);
    return;
  }
  platform::Clock& clock = platform::CurrentClock();
  std::unique_lock<std::mutex> hold(*t_wake_lock);
  if (&clock == &platform::RealClock()) {
    if (ms > 0) {
      t_wake->wait_for(hold, std::chrono::milliseconds(ms),
                       [] { return *t_notified || ThreadShouldStop(); });
    }
    *t_notified = false;
    return;
  }
  for (int64_t elapsed = 0; elapsed < ms && !*t_notified && !ThreadShouldStop(); elapsed += 50) {
    // The lock is released during each slice, so Notify and RequestStop, which take wake_lock, do
    // not wait out the 50 ms.
    hold.unlock();
    clock.SleepMs(50);
    hold.lock();
  }
  *t_notified = false;
}

WorkerThread::~WorkerThread() {
  RequestStop();
  Join();
}

bool WorkerThread::Start(std::function<void()> body) {
  // A finished body that has not been joined still counts as running one.
  if (thread_.joinable()) return false;
  // A fresh block for each start, so a stop requested on an earlier run does not carry over.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  shared->running = true;
  {
    // Under shared_lock_ because Notify reads shared_ from other threads.
    std::lock_guard<std::mutex> hold(shared_lock_);
    shared_ = shared;
  }
  try {
    thread_ = std::thread([shared, body = std::move(body)] {
      t_stop_flag = &shared->stop;
      t_wake_lock = &shared->wake_lock;
      t_wake = &shared->wake;
      t_notified = &shared->notified;
      platform::SetCurrentThreadWake(&shared->wake_event);
      body();
      platform::SetCurrentThreadWake(nullptr);
      t_stop_flag = nullptr;
      t_wake_lock = nullptr;
      t_wake = nullptr;
      t_notified = nullptr;
      // running turns false only after the thread's pointers are cleared.
      shared->running.store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // If the thread cannot be created, shared_ stays the new block with running false.
    shared_->running = false;
    return false;
  }
  return true;
}

void WorkerThread::RequestStop() {
  if (!shared_) return;
  {
    // Under the lock, so that a sleeper between its test and its wait cannot miss the wake.
    std::lock_guard<std::mutex> hold(shared_->wake_lock);
    shared_->stop.store(true, std::memory_order_release);
  }
  shared_->wake.notify_all();
  shared_->wake_event.Signal();
}

void WorkerThread::Notify() {
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard<std::mutex> hold(shared_lock_);
    // Works on a copy, which keeps the block alive even if Start replaces shared_ meanwhile.
    shared = shared_;
  }
  if (!shared) return;
  {
    std::lock_guard<std::mutex> hold(shared->wake_lock);
    shared->notified = true;
  }
  shared->wake.notify_all();
}

bool WorkerThread::StopRequested() const {
  return shared_ && shared_->stop.load(std::memory_order_acquire);
}

void WorkerThread::Join() {
  // Does not join from the thread itself, where std::thread::join would fail.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool WorkerThread::IsRunning() const {
  return shared_ && shared_->running.load(std::memory_order_acquire);
}

}  // namespace zarn
