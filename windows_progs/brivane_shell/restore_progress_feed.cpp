/*
 * Implements the shared restore feed. The pipe listener calls Deliver, which folds each message
 * into the status under the lock and queues notices; the window's thread drains them with
 * TakeNotices. handover_pending_ makes Deliver return true only for the first notice after each
 * drain, so one hand-over is posted per batch.
 */
#include "brivane_shell/restore_progress_feed.h"

namespace zarn {

bool RestoreProgressFeed::Deliver(const PipeMessageBase& message) {
  std::lock_guard<std::mutex> hold(lock_);
  bool notice = false;
  if (message.Kind() == PipeMessageKind::kGeneric) {
    const auto& m = static_cast<const PipeMessage&>(message);
    status_.ApplyPipeMessage(m);
    switch (m.code) {
      case MSG_RESTORE_START:
      case MSG_RESTORE_STOP:
        fresh_restore_ = true;
        // The engine names the request in the amount.
        running_ = m.code == MSG_RESTORE_START ? m.amount : 0;
        notices_.push_back({m.code == MSG_RESTORE_START ? RestoreNotice::kStarted
                                                        : RestoreNotice::kEnded,
                            m.amount});
        notice = true;
        break;
      case MSG_RESTORE_FILE:
        // The rate starts with the first file, not with the wait for the server.
        if (fresh_restore_) status_.ResetRestoreMeter();
        fresh_restore_ = false;
        break;
      default:
        break;
    }
  } else if (message.Kind() == PipeMessageKind::kState) {
    status_.ApplyStatePipeMessage(static_cast<const StatePipeMessage&>(message));
    // A snapshot names no request, so the running id falls back to 0.
    running_ = 0;
    notices_.push_back({RestoreNotice::kSnapshot});
    notice = true;
  }
  // A notice arriving while a hand-over is pending stays queued for that pending TakeNotices.
  if (!notice || handover_pending_) return false;
  handover_pending_ = true;
  return true;
}

std::vector<RestoreProgressNotice> RestoreProgressFeed::TakeNotices() {
  std::lock_guard<std::mutex> hold(lock_);
  handover_pending_ = false;
  std::vector<RestoreProgressNotice> taken(notices_.begin(), notices_.end());
  notices_.clear();
  return taken;
}

int64_t RestoreProgressFeed::RunningRestore() {
  std::lock_guard<std::mutex> hold(lock_);
  return running_;
}

RestoreProgressFeed& ProcessRestoreFeed() {
  // A function-local static, built once on first use.
  static RestoreProgressFeed feed;
  return feed;
}

}  // namespace zarn
