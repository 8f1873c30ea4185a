// The restore as the status pipe tells it, shared by the listener thread that folds every
// message in and the progress window that shows it: one TransferStatus (sampling on) behind one
// lock, and the notices that the window acts on (a restore started, ended, its first file, a
// fresh snapshot) queued until the window's thread takes them. At most one hand-over to that
// thread is pending at a time. Any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/pipe_message.h"
#include "transfer/transfer_status.h"

namespace zarn {

enum class RestoreNotice { kStarted, kEnded, kSnapshot };

class RestoreProgressFeed {
 public:
  RestoreProgressFeed() : status_(/*sampling=*/true) {}
  RestoreProgressFeed(const RestoreProgressFeed&) = delete;
  RestoreProgressFeed& operator=(const RestoreProgressFeed&) = delete;

  // Folds the message in and queues its notice, if any. True when the caller should hand over
  // to the window's thread now (no hand-over is pending yet).
  bool Deliver(const PipeMessageBase& message);
  // The window's thread: the notices so far; the next Deliver with a notice hands over again.
  std::vector<RestoreNotice> TakeNotices();

  // Runs fn(TransferStatus&) under the lock.
  template <typename Fn>
  auto With(Fn&& fn) {
    std::lock_guard<std::mutex> hold(lock_);
    return fn(status_);
  }

 private:
  std::mutex lock_;
  TransferStatus status_;               // guarded by lock_
  bool fresh_restore_ = false;          // guarded by lock_: no file of this restore seen yet
  std::deque<RestoreNotice> notices_;   // guarded by lock_
  bool handover_pending_ = false;       // guarded by lock_
};

// The extension's feed (module-wide).
RestoreProgressFeed& ProcessRestoreFeed();

}  // namespace zarn
