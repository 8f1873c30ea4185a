#include "brivane/prepared_file_queue.h"

#include <chrono>

#include "core/worker_thread.h"

namespace zarn {
namespace {
constexpr auto kStopPoll = std::chrono::milliseconds(100);
}

bool PreparedFileQueue::Put(const PreparedFile& file, bool last) {
  std::unique_lock<std::mutex> hold(lock_);
  while (!abandoned_ && (static_cast<int64_t>(files_.size()) >= kQueueMaxFiles ||
                         bytes_ >= kQueueMaxBytes)) {
    if (ThreadShouldStop()) return false;
    changed_.wait_for(hold, kStopPoll);
  }
  if (abandoned_ || ThreadShouldStop()) return false;
  files_.push_back(file);
  bytes_ += file.version.GetStoredSize();
  if (last) finished_ = true;
  changed_.notify_all();
  return true;
}

PreparedFileArray PreparedFileQueue::TakeBatch() {
  PreparedFileArray batch;
  std::unique_lock<std::mutex> hold(lock_);
  while (!finished_ && static_cast<int64_t>(files_.size()) < kBatchMaxFiles &&
         bytes_ < kBatchMaxBytes) {
    if (ThreadShouldStop()) return batch;
    changed_.wait_for(hold, kStopPoll);
  }
  int64_t taken_bytes = 0;
  while (!files_.empty() && static_cast<int64_t>(batch.size()) < kBatchMaxFiles) {
    int64_t size = files_.front().version.GetStoredSize();
    if (!batch.empty() && taken_bytes + size > kBatchMaxBytes) break;
    taken_bytes += size;
    bytes_ -= size;
    batch.push_back(std::move(files_.front()));
    files_.pop_front();
  }
  changed_.notify_all();
  return batch;
}

void PreparedFileQueue::Finish() {
  std::lock_guard<std::mutex> hold(lock_);
  finished_ = true;
  changed_.notify_all();
}

void PreparedFileQueue::Abandon() {
  std::lock_guard<std::mutex> hold(lock_);
  abandoned_ = true;
  changed_.notify_all();
}

bool PreparedFileQueue::abandoned() const {
  std::lock_guard<std::mutex> hold(lock_);
  return abandoned_;
}

}  // namespace zarn
