/*
 * Keeps the workers a window started, stops and joins them all at once, and drops those that have
 * finished.
 */
#include "gui/background_tasks.h"

namespace zarn {

BackgroundTasks::~BackgroundTasks() { StopAll(); }

bool BackgroundTasks::Busy() const {
  for (const auto& w : workers_)
    if (w->IsRunning()) return true;
  return false;
}

void BackgroundTasks::StopAll() {
  alive_->store(false);
  for (auto& w : workers_) w->RequestStop();
  for (auto& w : workers_) w->Join();
  workers_.clear();
  // A fresh flag for later tasks; callbacks already queued keep the old one, now false, and do
  // nothing.
  alive_ = std::make_shared<std::atomic<bool>>(true);
}

// Called from Run, so finished workers pile up only until the next task.
void BackgroundTasks::Reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!(*it)->IsRunning()) {
      (*it)->Join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zarn
