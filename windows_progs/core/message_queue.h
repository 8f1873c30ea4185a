// A thread-safe queue of pipe messages that folds the generic messages passing through it into
// the current job state (phase and four byte counters), so that a status reader who connects in
// the middle of a job can first be sent a snapshot (MakeSnapshot).
//
// Folding happens as messages leave the queue (Pop), by code, on PipeMessages only:
//   0-6, 8, 9, 51 (phase notices)   phase = code, all counters 0
//   10 MSG_BACKUP_TOTAL             phase = 10, both totals = amount, prepared = sent = 0
//   53 MSG_RESTORE_TOTAL            send_total = amount, prepared = sent = 0
//   56 MSG_RESTORE_PROGRESS         sent += amount, send_total >= sent
//   57 MSG_RESTORE_TOTAL_ADD        send_total += amount, then >= sent
//   16 MSG_PREPARE_PROGRESS         prepared += amount, prepare_total >= prepared
//   17 MSG_SEND_PROGRESS            sent += amount, send_total >= sent
//   18 MSG_PREPARE_TOTAL_ADD        prepare_total += amount, then >= prepared
//   19 MSG_SEND_TOTAL_ADD           send_total += amount, then >= sent
//   52 MSG_RESTORE_STOP             phase = 1, all counters 0
//   anything else                   no change
// The state outlives jobs: after a run ends the phase stays 1 with zero counters.
//
// What the counters cannot tell is kept as the notices still open: the file being prepared
// (11 until 12), sent (13 until 14) or restored (54 until 55), and the step of the upload under
// way (24 until 25, 32 until 33, 34 until 35, 39 until 40, and 36 once all files are prepared).
// A phase notice of a backup (0-6, 8-10) closes the backup's, 51 and 52 the restore's. A reader
// that joins gets them after the snapshot (MakeSnapshot), so it names the file on its way at
// once, not only the next one. One of each at most: their room is bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/pipe_message.h"

namespace zarn {

class MessageQueue {
 public:
  // DropOldest keeps at most this many messages.
  static constexpr size_t kDropOldestLimit = 1000;

  MessageQueue() = default;
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // Appends a message; the queue owns it. A null message is ignored. Any thread.
  void Push(std::unique_ptr<PipeMessageBase> message);
  // Called after every Push, outside the queue's lock, on the pushing thread: lets the reader
  // sleep until there is something to read. Set it before other threads push.
  void SetPushNotice(std::function<void()> notice) { push_notice_ = std::move(notice); }
  // The oldest message, left in the queue, or null when empty: an emptiness test. The pointer
  // is valid only until the next Pop by any thread. Any thread.
  const PipeMessageBase* Front() const;
  // Removes the oldest message, folds it into the job state and returns it (owned by the
  // caller). On an empty queue waits, looking again every 100 ms on the process clock, until a
  // message arrives; returns null if the calling worker is asked to stop meanwhile. Any thread.
  std::unique_ptr<PipeMessageBase> Pop();
  // Removes every queued message, folding each as Pop does, oldest first; empty when none.
  // Never waits. Any thread.
  std::vector<std::unique_ptr<PipeMessageBase>> PopAll();
  // A snapshot of the job state. Any thread.
  std::unique_ptr<StatePipeMessage> MakeStateMessage() const;
  // What a reader that joins is sent first, taken at one moment: the snapshot of the job state,
  // then a copy of each notice still open. Any thread.
  std::vector<std::unique_ptr<PipeMessageBase>> MakeSnapshot() const;
  // Frees the oldest messages (folding them as Pop does) while more than kDropOldestLimit are
  // queued. Any thread.
  void DropOldest();

 private:
  // The notices a joining reader gets after the snapshot, one of each kind.
  enum OpenNotice {
    kPrepareDone,
    kChangesSent,
    kDeletions,
    kAckWait,
    kCommit,
    kPrepareFile,
    kSendFile,
    kRestoreFile,
    kOpenNoticeCount
  };

  std::unique_ptr<PipeMessageBase> PopLocked();
  void FoldLocked(const PipeMessageBase& message);
  void TrackOpenLocked(const PipeMessage& message);

  mutable std::mutex lock_;
  std::function<void()> push_notice_;
  std::deque<std::unique_ptr<PipeMessageBase>> list_;
  uint32_t phase_ = MSG_BACKUP_STOP;  // nothing running
  int64_t prepare_total_ = 0;
  int64_t prepared_ = 0;
  int64_t send_total_ = 0;
  int64_t sent_ = 0;
  std::array<std::unique_ptr<PipeMessage>, kOpenNoticeCount> open_;
};

}  // namespace zarn
