/*
 * Runs the derived class's Run on one WorkerThread at a time and stores its return value in
 * exit_code_ when it returns.
 */
#include "core/threaded_task.h"

namespace zarn {

ThreadedTask::~ThreadedTask() { Stop(); }

bool ThreadedTask::Start() {
  Stop();
  // Reset before the thread exists, so ExitCode reads -1 until the new Run returns.
  exit_code_.store(-1, std::memory_order_release);
  thread_ = std::make_unique<WorkerThread>();
  if (!thread_->Start([this] { exit_code_.store(Run(), std::memory_order_release); })) {
    thread_.reset();
    return false;
  }
  return true;
}

void ThreadedTask::Stop() {
  if (!thread_) return;
  thread_->RequestStop();
  thread_->Join();
  thread_.reset();
}

bool ThreadedTask::IsRunning() const { return thread_ && thread_->IsRunning(); }

}  // namespace zarn
