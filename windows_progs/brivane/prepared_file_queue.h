// The PreparedFileQueue: prepared files waiting for upload, between the preparation thread
// (producer) and the sender (consumer) of a backup run. Bounded, so that at most about 150 files
// or 60 MiB of fragments wait on disk.
//
// Neither side may block a stop request: the lock is taken by trying every 100 ms, and every
// wait looks again every 100 ms (process clock), giving up as soon as the calling worker is asked
// to stop. On the real clock a wait also ends as soon as the other side changes the queue, so
// neither side idles up to 100 ms per batch. When the consumer is gone for good (Abandon), a producer waiting for room returns at
// once, so a run whose sender ended early never hangs on its preparer.
//
// Destroying the queue frees the records still in it; their fragment files stay until
// CleanPreparedFiles runs. Any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "brivane/prepared_file.h"

namespace zarn {

class PreparedFileQueue {
 public:
  static constexpr int64_t kMaxQueuedFiles = 150;
  static constexpr int64_t kMaxQueuedBytes = 0x3C00000;  // 62,914,560
  static constexpr int64_t kBatchFiles = 50;
  static constexpr int64_t kBatchBytes = 0x1400000;  // 20,971,520
  static constexpr int64_t kLockPollMs = 100;

  PreparedFileQueue() = default;
  PreparedFileQueue(const PreparedFileQueue&) = delete;
  PreparedFileQueue& operator=(const PreparedFileQueue&) = delete;

  // Waits while the queue is full (count >= 150 or stored bytes >= 0x3C00000), then appends a
  // copy; last also sets the finished flag. False, nothing queued, when a stop was requested or
  // the queue was abandoned.
  bool Put(const PreparedFile& file, bool last);
  // Waits until 50 files or 0x1400000 bytes are queued or the producer finished, then moves out
  // the oldest files: at most 50 and at most 0x1400000 stored bytes, the first always. Empty when
  // a stop was requested while waiting, or when the producer finished and nothing is left.
  PreparedFileArray TakeBatch();
  // The producer has delivered its last file.
  void Finish();
  // The consumer is gone: Put refuses from now on, TakeBatch gives nothing.
  void Abandon();

  // Takes the lock (true), unless a stop is requested first (false). It is only ever held to
  // move entries in or out, so waiting for it is short; trying it every 100 ms instead left the
  // sender and the preparation workers asleep for a tenth of a second whenever two met.
  bool Lock();
  void Unlock();

  int64_t GetCount();
  int64_t GetBytes();
  bool IsFinished();

 private:
  // Tells waiters that the queue changed; WaitForChange sleeps until then, or one poll.
  void Signal();
  uint64_t Changes();
  void WaitForChange(uint64_t seen);

  std::mutex lock_;
  std::mutex signal_lock_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;  // guarded by signal_lock_
  int64_t count_ = 0;
  int64_t bytes_ = 0;
  bool finished_ = false;
  bool abandoned_ = false;
  std::deque<PreparedFile> files_;
};

}  // namespace zarn
