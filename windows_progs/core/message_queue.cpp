#include "core/message_queue.h"

#include <algorithm>

#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn {
namespace {
constexpr int64_t kEmptyPollMs = 100;

// Counters take whatever amounts the producers report; wrap instead of overflowing.
int64_t Add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
}  // namespace

void MessageQueue::Push(std::unique_ptr<PipeMessageBase> message) {
  if (!message) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    list_.push_back(std::move(message));
  }
  if (push_notice_) push_notice_();
}

const PipeMessageBase* MessageQueue::Front() const {
  std::lock_guard<std::mutex> guard(lock_);
  return list_.empty() ? nullptr : list_.front().get();
}

std::unique_ptr<PipeMessageBase> MessageQueue::Pop() {
  while (true) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!list_.empty()) return PopLocked();
    }
    if (ThreadShouldStop()) return nullptr;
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

void MessageQueue::DropOldest() {
  std::lock_guard<std::mutex> guard(lock_);
  while (list_.size() > kDropOldestLimit) DeletePipeMessage(PopLocked());
}

std::unique_ptr<PipeMessageBase> MessageQueue::PopLocked() {
  std::unique_ptr<PipeMessageBase> message = std::move(list_.front());
  list_.pop_front();
  FoldLocked(*message);
  return message;
}

void MessageQueue::FoldLocked(const PipeMessageBase& message) {
  if (message.Kind() != PipeMessageKind::kGeneric) return;
  const PipeMessage& m = static_cast<const PipeMessage&>(message);
  const int64_t v = m.amount;
  switch (m.code) {
    case MSG_BACKUP_START:
    case MSG_BACKUP_STOP:
    case MSG_SCANNING_ALT:
    case MSG_PHASE_SCANNING:
    case MSG_PHASE_BUILD_SET:
    case MSG_PHASE_CONNECTING:
    case MSG_MANIFEST_SIZE:
    case MSG_PHASE_ANALYZING:
    case MSG_PHASE_CHANGES:
    case MSG_RESTORE_START:
      phase_ = m.code;
      prepare_total_ = prepared_ = send_total_ = sent_ = 0;
      break;
    case MSG_BACKUP_TOTAL:
      phase_ = MSG_BACKUP_TOTAL;
      prepare_total_ = send_total_ = v;
      prepared_ = sent_ = 0;
      break;
    case MSG_RESTORE_TOTAL:
      send_total_ = v;
      prepared_ = sent_ = 0;
      break;
    case MSG_PREPARE_PROGRESS:
      prepared_ = Add(prepared_, v);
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
      phase_ = MSG_BACKUP_STOP;
      prepare_total_ = prepared_ = send_total_ = sent_ = 0;
      break;
    default:
      break;
  }
}

}  // namespace zarn
