/*
 * Keeps a mutex-guarded deque of pipe messages and, as each one leaves through PopLocked, folds it
 * into a phase, four byte counters and a fixed set of open-notice slots. Push only appends, so the
 * job state trails what is still queued. Pop, PopAll and DropOldest all remove through PopLocked,
 * which keeps the folding in queue order. MakeStateMessage and MakeSnapshot read that state under
 * the same lock. The snapshot therefore matches the point where the last removed message left off.
 */
#include "core/message_queue.h"

#include <algorithm>

#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn {
namespace {
// Pop's sleep between looks at an empty queue. The push notice does not wake Pop, so a new message
// or a stop request is seen up to about this late.
constexpr int64_t kEmptyPollMs = 100;

// The notices of a backup's phases: 0-6, 8 and 9.
bool IsBackupPhase(uint32_t code) { return code <= MSG_PHASE_CHANGES && code != MSG_MANIFEST_PROGRESS; }

// Counters take whatever amounts the producers report; wrap instead of overflowing.
int64_t Add(int64_t a, int64_t b) {
  // Unsigned addition wraps modulo 2^64 and converting back to int64_t is well defined, so no
  // signed overflow can occur. For example, INT64_MAX plus 1 gives INT64_MIN.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
}  // namespace

void MessageQueue::Push(std::unique_ptr<PipeMessageBase> message) {
  if (!message) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The lock is held only for the append.
    list_.push_back(std::move(message));
  }
  // Runs after the lock is released, so the notice may call Front or Pop without deadlocking on
  // the non-recursive mutex.
  if (push_notice_) push_notice_();
}

const PipeMessageBase* MessageQueue::Front() const {
  std::lock_guard<std::mutex> guard(lock_);
  // The returned pointer escapes the lock and is valid only while the message stays queued.
  return list_.empty() ? nullptr : list_.front().get();
}

std::unique_ptr<PipeMessageBase> MessageQueue::Pop() {
  while (true) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // The queue is drained before a stop request is honoured, because the stop check runs only
      // when the queue is empty.
      if (!list_.empty()) return PopLocked();
    }
    if (ThreadShouldStop()) return nullptr;
    // Sleeping with the lock released lets pushers append meanwhile.
    platform::CurrentClock().SleepMs(kEmptyPollMs);
  }
}

std::vector<std::unique_ptr<PipeMessageBase>> MessageQueue::PopAll() {
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  std::lock_guard<std::mutex> guard(lock_);
  messages.reserve(list_.size());
  while (!list_.empty()) messages.push_back(PopLocked());
  return messages;
}

std::unique_ptr<StatePipeMessage> MessageQueue::MakeStateMessage() const {
  std::lock_guard<std::mutex> guard(lock_);
  return std::make_unique<StatePipeMessage>(phase_, prepare_total_, prepared_, send_total_, sent_);
}

std::vector<std::unique_ptr<PipeMessageBase>> MessageQueue::MakeSnapshot() const {
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  std::lock_guard<std::mutex> guard(lock_);
  // The state and the open notices are copied under one lock, so a joining reader never gets
  // counters from one moment and notices from another.
  messages.push_back(std::make_unique<StatePipeMessage>(phase_, prepare_total_, prepared_, send_total_, sent_));
  for (const std::unique_ptr<PipeMessage>& notice : open_) {
    if (notice) messages.push_back(notice->Clone());
  }
  return messages;
}

void MessageQueue::DropOldest() {
  std::lock_guard<std::mutex> guard(lock_);
  while (list_.size() > kDropOldestLimit) DeletePipeMessage(PopLocked());
}

// Precondition: the lock is held and the list is non-empty.
std::unique_ptr<PipeMessageBase> MessageQueue::PopLocked() {
  std::unique_ptr<PipeMessageBase> message = std::move(list_.front());
  list_.pop_front();
  FoldLocked(*message);
  return message;
}

void MessageQueue::FoldLocked(const PipeMessageBase& message) {
  if (message.Kind() != PipeMessageKind::kGeneric) return;
  // The downcast relies on Kind reporting kGeneric only for PipeMessage objects.
  const PipeMessage& m = static_cast<const PipeMessage&>(message);
  // Runs before the phase check so that phase notices also close the open slots.
  TrackOpenLocked(m);
  const int64_t v = m.amount;
  if (IsBackupPhase(m.code) || m.code == MSG_RESTORE_START) {
    phase_ = m.code;
    prepare_total_ = prepared_ = send_total_ = sent_ = 0;
    return;
  }
  switch (m.code) {
    case MSG_BACKUP_TOTAL:
      phase_ = MSG_BACKUP_TOTAL;
      // For example, a total of 500 sets both totals to 500 and clears both progress counters.
      prepare_total_ = send_total_ = v;
      prepared_ = sent_ = 0;
      break;
    case MSG_RESTORE_TOTAL:
      send_total_ = v;
      prepared_ = sent_ = 0;
      break;
    case MSG_PREPARE_PROGRESS:
      prepared_ = Add(prepared_, v);
      // If a progress report outruns the total, the total is raised to match. With total 100,
      // prepared 90 and a report of 20, prepared and total both become 110.
      prepare_total_ = std::max(prepare_total_, prepared_);
      break;
    case MSG_SEND_PROGRESS:
      sent_ = Add(sent_, v);
      send_total_ = std::max(send_total_, sent_);
      break;
    case MSG_PREPARE_TOTAL_ADD:
      prepare_total_ = Add(prepare_total_, v);
      prepare_total_ = std::max(prepare_total_, prepared_);
      break;
    case MSG_SEND_TOTAL_ADD:
      send_total_ = Add(send_total_, v);
      send_total_ = std::max(send_total_, sent_);
      break;
    // A reader that joins during a restore gets its progress too: the restore's bytes ride in the
    // send counters, as its total does.
    case MSG_RESTORE_PROGRESS:
      sent_ = Add(sent_, v);
      send_total_ = std::max(send_total_, sent_);
      break;
    case MSG_RESTORE_TOTAL_ADD:
      send_total_ = Add(send_total_, v);
      send_total_ = std::max(send_total_, sent_);
      break;
    case MSG_RESTORE_STOP:
      // The end of a restore returns to the idle phase, the same one the queue starts in.
      phase_ = MSG_BACKUP_STOP;
      prepare_total_ = prepared_ = send_total_ = sent_ = 0;
      break;
    default:
      break;
  }
}

void MessageQueue::TrackOpenLocked(const PipeMessage& m) {
  // Each slot holds a copy of the latest message of its kind, replacing the previous one, so at
  // most one is kept per kind.
  auto open = [&](OpenNotice slot) { open_[slot] = std::make_unique<PipeMessage>(m); };
  auto close = [&](OpenNotice slot) { open_[slot].reset(); };
  if (IsBackupPhase(m.code) || m.code == MSG_BACKUP_TOTAL) {
    for (int slot = 0; slot < kOpenNoticeCount; ++slot) {
      // The restore-file slot survives backup phases because only restore start or stop clears it.
      if (slot != kRestoreFile) open_[static_cast<size_t>(slot)].reset();
    }
    return;
  }
  switch (m.code) {
    case MSG_RESTORE_START:
    case MSG_RESTORE_STOP:
      close(kRestoreFile);
      break;
    case MSG_PREPARE_FILE: open(kPrepareFile); break;
    case MSG_PREPARE_FILE_DONE: close(kPrepareFile); break;
    case MSG_SEND_FILE: open(kSendFile); break;
    case MSG_SEND_FILE_DONE: close(kSendFile); break;
    case MSG_RESTORE_FILE: open(kRestoreFile); break;
    case MSG_RESTORE_FILE_DONE: close(kRestoreFile); break;
    case MSG_CHANGES_SENT: open(kChangesSent); break;
    case MSG_FILE_LIST_RECEIVED: close(kChangesSent); break;
    case MSG_DELETIONS_START: open(kDeletions); break;
    case MSG_DELETIONS_DONE: close(kDeletions); break;
    case MSG_COMMIT_START: open(kCommit); break;
    case MSG_COMMIT_DONE: close(kCommit); break;
    case MSG_ACK_WAIT_START: open(kAckWait); break;
    case MSG_ACK_WAIT_DONE: close(kAckWait); break;
    // No message code here closes this slot; only a backup phase notice or MSG_BACKUP_TOTAL clears
    // it.
    case MSG_PREPARE_DONE: open(kPrepareDone); break;
    default: break;
  }
}

}  // namespace zarn
