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

// A notice and the request it is about, as the engine names it (0: not named; a snapshot never
// names one).
struct RestoreProgressNotice {
  RestoreNotice kind;
  int64_t restore_id = 0;
  bool operator==(const RestoreProgressNotice&) const = default;
};

class RestoreProgressFeed {
 public:
  RestoreProgressFeed() : status_(/*sampling=*/true) {}
  RestoreProgressFeed(const RestoreProgressFeed&) = delete;
  RestoreProgressFeed& operator=(const RestoreProgressFeed&) = delete;

  // Folds the message in and queues its notice, if any. True when the caller should hand over
  // to the window's thread now (no hand-over is pending yet).
  bool Deliver(const PipeMessageBase& message);
  // The window's thread: the notices so far; the next Deliver with a notice hands over again.
  std::vector<RestoreProgressNotice> TakeNotices();
  // The request whose restore runs now as the engine named it; 0 when none runs or it is not
  // named (a reader that joined mid-restore knows it only from a snapshot).
  int64_t RunningRestore();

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
  int64_t running_ = 0;                 // guarded by lock_
  std::deque<RestoreProgressNotice> notices_;  // guarded by lock_
  bool handover_pending_ = false;       // guarded by lock_
};

// The extension's feed (module-wide).
RestoreProgressFeed& ProcessRestoreFeed();

}  // namespace zarn
