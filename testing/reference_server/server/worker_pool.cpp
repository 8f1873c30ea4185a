/*
 * Keeps queued work in one deque under mutex_. Post appends work and starts threads lazily up to
 * size_; worker threads and RunOne take from the front. The destructor sets ending_, so workers
 * finish the queue before they return.
 */
#include "server/worker_pool.h"

namespace zarn::refserver {

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
    // Threads start only while fewer than size_ exist, so an idle pool holds none.
    if (threads_.size() < size_) threads_.emplace_back([this] { Run(); });
  }
  changed_.notify_one();
}

bool WorkerPool::RunOne() {
  std::function<void()> work;
  {
    std::lock_guard lock(mutex_);
    if (work_.empty()) return false;
    work = std::move(work_.front());
    work_.pop_front();
  }
  work();
  return true;
}

void WorkerPool::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return ending_ || !work_.empty(); });
    // Workers leave only once the queue is empty, so work posted before the destructor still runs.
    if (work_.empty()) return;  // ending, and nothing left
    std::function<void()> work = std::move(work_.front());
    work_.pop_front();
    // The lock is released while work runs, so others can post or take work meanwhile.
    lock.unlock();
    work();
    lock.lock();
  }
}

}  // namespace zarn::refserver
