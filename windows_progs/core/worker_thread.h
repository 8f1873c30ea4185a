// Cooperative worker threads. No thread is ever killed: an owner asks its worker to stop and
// joins it, and every worker loop tests ThreadShouldStop between steps of 10 to 500 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace zarn {

// True when the calling thread is a WorkerThread whose owner asked it to stop. False on the
// main thread and on any thread not started by WorkerThread.
bool ThreadShouldStop();

// Sleeps ms milliseconds in 50 ms slices on the process clock, returning early as soon as
// ThreadShouldStop is true. 0 or less returns at once.
void SleepUnlessStopped(int64_t ms);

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
  // Sets the stop flag the body sees through ThreadShouldStop. Any thread; never blocks.
  void RequestStop();
  bool StopRequested() const;
  // Waits for the body to return. Safe to call when never started or already joined.
  void Join();
  // True from Start until the body has returned.
  bool IsRunning() const;

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace zarn
