/*
 * Passes prepared files from producer to consumer through a deque guarded by lock_, with a
 * separate mutex and condition variable used only for waking. Put and TakeBatch each loop: read
 * the change counter, try the queue under lock_, and when they cannot proceed, wait until the
 * counter moves or one poll passes.
 */
#include "brivane/prepared_file_queue.h"

#include <chrono>

#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn {
namespace {

// Holds a queue lock taken with Lock.
class QueueLock {
 public:
  // held_ is false when Lock refused because a stop was pending; the mutex is then not owned.
  explicit QueueLock(PreparedFileQueue& queue) : queue_(queue), held_(queue.Lock()) {}
  ~QueueLock() {
    if (held_) queue_.Unlock();
  }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  bool held() const { return held_; }

 private:
  PreparedFileQueue& queue_;
  bool held_;
};

}  // namespace

void PreparedFileQueue::Signal() {
  {
    std::lock_guard<std::mutex> hold(signal_lock_);
    // A counter, not a flag: a waiter compares it with the value it read earlier, so no change is
    // missed.
    ++changes_;
  }
  changed_.notify_all();
}

uint64_t PreparedFileQueue::Changes() {
  std::lock_guard<std::mutex> hold(signal_lock_);
  return changes_;
}

void PreparedFileQueue::WaitForChange(uint64_t seen) {
  if (&platform::CurrentClock() != &platform::RealClock()) {
    SleepUnlessStopped(kLockPollMs);
    return;
  }
  std::unique_lock<std::mutex> hold(signal_lock_);
  changed_.wait_for(hold, std::chrono::milliseconds(kLockPollMs),
                    [&] { return changes_ != seen; });
}

bool PreparedFileQueue::Lock() {
  if (ThreadShouldStop()) return false;
  lock_.lock();
  return true;
}

void PreparedFileQueue::Unlock() { lock_.unlock(); }

bool PreparedFileQueue::Put(const PreparedFile& file, bool last) {
  for (;;) {
    if (ThreadShouldStop()) return false;
    // Read before the lock, so room freed after the check below moves the counter and the wait
    // returns at once.
    const uint64_t seen = Changes();
    {
      QueueLock hold(*this);
      if (!hold.held()) return false;
      if (abandoned_) return false;
      // Only the state before this file is checked: with 62,000,000 bytes queued, a 5,000,000-byte
      // file still goes in.
      if (count_ < kMaxQueuedFiles && bytes_ < kMaxQueuedBytes) {
        files_.push_back(file);
        ++count_;
        bytes_ += file.version.GetStoredSize();
        if (last) finished_ = true;
        Signal();
        return true;
      }
    }
    WaitForChange(seen);
  }
}

PreparedFileArray PreparedFileQueue::TakeBatch() {
  PreparedFileArray batch;
  for (;;) {
    if (ThreadShouldStop()) return batch;
    const uint64_t seen = Changes();
    {
      QueueLock hold(*this);
      if (!hold.held() || abandoned_) return batch;
      if (count_ >= kBatchFiles || bytes_ >= kBatchBytes || finished_) {
        int64_t taken_bytes = 0;
        while (!files_.empty() && static_cast<int64_t>(batch.size()) < kBatchFiles) {
          const int64_t size = files_.front().version.GetStoredSize();
          // The first file goes in whatever its size. With 15 MiB then 8 MiB queued, only the 15
          // MiB file is taken, since 23 MiB exceeds 20,971,520 bytes.
          if (!batch.empty() && taken_bytes + size > kBatchBytes) break;
          taken_bytes += size;
          batch.push_back(std::move(files_.front()));
          files_.pop_front();
        }
        count_ -= static_cast<int64_t>(batch.size());
        bytes_ -= taken_bytes;
        Signal();
        return batch;
      }
    }
    WaitForChange(seen);
  }
}

void PreparedFileQueue::Finish() {
  // Must land even while the calling thread is being stopped: the consumer waits for it.
  {
    std::lock_guard<std::mutex> hold(lock_);
    finished_ = true;
  }
  Signal();
}

void PreparedFileQueue::Abandon() {
  {
    // Set directly, as in Finish, so the flag lands even while a stop is pending.
    std::lock_guard<std::mutex> hold(lock_);
    abandoned_ = true;
  }
  Signal();
}

int64_t PreparedFileQueue::GetCount() {
  std::lock_guard<std::mutex> hold(lock_);
  return count_;
}

int64_t PreparedFileQueue::GetBytes() {
  std::lock_guard<std::mutex> hold(lock_);
  return bytes_;
}

bool PreparedFileQueue::IsFinished() {
  std::lock_guard<std::mutex> hold(lock_);
  return finished_;
}

}  // namespace zarn
