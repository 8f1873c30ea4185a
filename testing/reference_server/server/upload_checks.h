// The checks of one backup command's uploads (decode, digest, store, patch test), run on a
// session's worker pool while the session goes on receiving, and answered in upload order. At most
// kMaxRunning checks, or kMaxBytes of fragments waiting on disk for theirs, are under way at once.
// Used by one session thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <string>

#include "server/worker_pool.h"

namespace zarn::refserver {

struct UploadCheck {
  std::string digest;
  std::string ack;  // the acknowledgement line to send
  std::string why;  // what went wrong, for the log; empty when nothing did
};

class UploadChecks {
 public:
  static constexpr size_t kMaxRunning = 64;
  static constexpr int64_t kMaxBytes = int64_t{256} << 20;

  explicit UploadChecks(WorkerPool& pool) : pool_(pool) {}
  ~UploadChecks();  // waits for the checks still running: they use the session's state
  UploadChecks(const UploadChecks&) = delete;
  UploadChecks& operator=(const UploadChecks&) = delete;

  // Starts check (returns the acknowledgement, sets *why) for the upload of digest, which holds
  // bytes of fragments.
  void Start(const std::string& digest, int64_t bytes,
             std::function<std::string(std::string* why)> check);
  // True when the oldest check is done, or must be waited for before another may start.
  bool OldestDue() const;
  // True when the oldest check has ended.
  bool OldestDone() const;
  // Runs a check that no worker has started yet on the calling thread; false when there is none.
  bool RunWaiting() { return pool_.RunOne(); }
  // Waits up to `time` for the oldest check to end. Not on an empty set.
  void WaitOldest(std::chrono::milliseconds time) const;
  // Waits for the oldest check and removes it. Not on an empty set.
  UploadCheck TakeOldest();
  bool empty() const { return running_.empty(); }

 private:
  struct Running {
    std::string digest;
    int64_t bytes = 0;
    std::future<UploadCheck> result;
  };
  WorkerPool& pool_;
  std::deque<Running> running_;
  int64_t bytes_ = 0;
};

}  // namespace zarn::refserver
