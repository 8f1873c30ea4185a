// Work that must not run on the GUI thread (database loads, pipe and service calls): each task
// runs on a worker thread of its own and its result is handed to a callback on the GUI thread
// through the application, never to a window pointer. A window owns one BackgroundTasks; when it
// is destroyed, its workers are asked to stop and joined, and results still on their way are
// dropped. Create, run and destroy on the GUI thread.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <utility>

#include <wx/app.h>

#include "core/worker_thread.h"

namespace zarn {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs work on a new worker; done(result) follows on the GUI thread unless this object is gone
  // by then. work may test ThreadShouldStop.
  template <typename R>
  void Run(std::function<R()> work, std::function<void(R)> done) {
    Reap();
    auto worker = std::make_unique<WorkerThread>();
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    worker->Start([work = std::move(work), done = std::move(done), alive]() mutable {
      R result = work();
      if (ThreadShouldStop()) return;
      wxTheApp->CallAfter([alive, done = std::move(done), result = std::move(result)]() mutable {
        if (alive->load()) done(std::move(result));
      });
    });
    workers_.push_back(std::move(worker));
  }
  // True while a task's work is running.
  bool Busy() const;
  // Asks every worker to stop and joins them; results not yet handed over are dropped.
  void StopAll();

 private:
  void Reap();

  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::list<std::unique_ptr<WorkerThread>> workers_;
};

}  // namespace zarn
