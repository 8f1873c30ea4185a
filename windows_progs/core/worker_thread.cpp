#include "core/worker_thread.h"

#include <system_error>

#include "platform/clock.h"

namespace zarn {
namespace {
thread_local const std::atomic<bool>* t_stop_flag = nullptr;
}

bool ThreadShouldStop() {
  const std::atomic<bool>* flag = t_stop_flag;
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

void SleepUnlessStopped(int64_t ms) {
  platform::Clock& clock = platform::CurrentClock();
  for (int64_t elapsed = 0; elapsed < ms; elapsed += 50) {
    if (ThreadShouldStop()) return;
    clock.SleepMs(50);
  }
}

WorkerThread::~WorkerThread() {
  RequestStop();
  Join();
}

bool WorkerThread::Start(std::function<void()> body) {
  if (thread_.joinable()) return false;
  shared_ = std::make_shared<Shared>();
  shared_->running = true;
  std::shared_ptr<Shared> shared = shared_;
  try {
    thread_ = std::thread([shared, body = std::move(body)] {
      t_stop_flag = &shared->stop;
      body();
      t_stop_flag = nullptr;
      shared->running.store(false, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    shared_->running = false;
    return false;
  }
  return true;
}

void WorkerThread::RequestStop() {
  if (shared_) shared_->stop.store(true, std::memory_order_release);
}

bool WorkerThread::StopRequested() const {
  return shared_ && shared_->stop.load(std::memory_order_acquire);
}

void WorkerThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool WorkerThread::IsRunning() const {
  return shared_ && shared_->running.load(std::memory_order_acquire);
}

}  // namespace zarn
