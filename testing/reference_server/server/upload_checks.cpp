/*
 * Keeps one session's upload checks as a queue of worker-pool futures with a running byte total.
 * Start adds a check at the back and TakeOldest removes one from the front, so results come out in
 * the order the uploads arrived.
 */
#include "server/upload_checks.h"

#include <chrono>

namespace zarn::refserver {

UploadChecks::~UploadChecks() {
  for (Running& r : running_) r.result.wait();
}

void UploadChecks::Start(const std::string& digest, int64_t bytes,
                         std::function<std::string(std::string* why)> check) {
  Running r;
  r.digest = digest;
  r.bytes = bytes;
  // The lambda holds its own copy of digest, so the check can run on a worker thread, or on the
  // session thread through RunWaiting, after the caller's string is gone.
  r.result = pool_.Submit([digest, check = std::move(check)] {
    UploadCheck done;
    done.digest = digest;
    done.ack = check(&done.why);
    return done;
  });
  bytes_ += bytes;
  running_.push_back(std::move(r));
}

bool UploadChecks::OldestDue() const {
  if (running_.empty()) return false;
  // Reaching either limit makes the oldest check due, so the caller takes it before starting
  // another.
  return running_.size() >= kMaxRunning || bytes_ >= kMaxBytes || OldestDone();
}

bool UploadChecks::OldestDone() const {
  return !running_.empty() &&
         running_.front().result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void UploadChecks::WaitOldest(std::chrono::milliseconds time) const {
  running_.front().result.wait_for(time);
}

UploadCheck UploadChecks::TakeOldest() {
  Running r = std::move(running_.front());
  running_.pop_front();
  bytes_ -= r.bytes;
  // get blocks until the check has run.
  return r.result.get();
}

}  // namespace zarn::refserver
