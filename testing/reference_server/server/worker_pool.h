// A few threads that run submitted work in submission order as they come free; the threads
// start with the first piece of work and end with the pool, after what was submitted is done.
// Starting a thread per piece of work cost more than the work for small uploads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn::refserver {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) : size_(threads == 0 ? 1 : threads) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the oldest work no thread has taken yet on the calling thread; false when there is
  // none. A thread that would wait for the pool works instead and saves the hand-overs.
  bool RunOne();

  template <typename F>
  auto Submit(F work) -> std::future<decltype(work())> {
    using Result = decltype(work());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> result = task->get_future();
    Post([task] { (*task)(); });
    return result;
  }

 private:
  void Post(std::function<void()> work);
  void Run();

  const size_t size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> work_;
  std::vector<std::thread> threads_;
  bool ending_ = false;
};

}  // namespace zarn::refserver
