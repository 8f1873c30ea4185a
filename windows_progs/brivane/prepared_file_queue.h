// The bounded hand-over between the preparation thread (producer) and the sender (consumer).
// Put waits while 150 files or 0x3C00000 bytes of stored size are queued; TakeBatch waits for 50
// files, 0x1400000 bytes or the end of production, then takes at most 50 files and 0x1400000
// bytes (the first file always). Waits look at the worker's stop flag at least every 100 ms.
//
// When the consumer gives up early (Abandon), every waiting and later Put returns false at once,
// so the producer stops instead of waiting for room that will never come.
// Thread-safe; not copyable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "brivane/prepared_file.h"

namespace zarn {

inline constexpr int64_t kQueueMaxFiles = 150;
inline constexpr int64_t kQueueMaxBytes = 0x3C00000;
inline constexpr int64_t kBatchMaxFiles = 50;
inline constexpr int64_t kBatchMaxBytes = 0x1400000;

class PreparedFileQueue {
 public:
  PreparedFileQueue() = default;
  PreparedFileQueue(const PreparedFileQueue&) = delete;
  PreparedFileQueue& operator=(const PreparedFileQueue&) = delete;

  // Queues a copy of file; last also marks production finished. False when a stop was requested
  // or the consumer abandoned the queue (the file is then not queued).
  bool Put(const PreparedFile& file, bool last);
  // The next batch, oldest first; empty when production finished and nothing is left, or when a
  // stop was requested while waiting.
  PreparedFileArray TakeBatch();
  // Marks production finished.
  void Finish();
  // The consumer will take nothing more: producers stop.
  void Abandon();
  bool abandoned() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<PreparedFile> files_;
  int64_t bytes_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
};

}  // namespace zarn
