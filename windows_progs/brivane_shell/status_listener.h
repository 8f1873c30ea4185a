// StatusListener: the thread that follows the engine's status pipe for as long as the extension
// is in use, so that a progress window opened at any moment shows the restore as it stands. It
// connects (waiting up to kRetryMs for a place while others keep the pipe's queue full; again
// kRetryMs after a failed attempt, at once after a connection ends), refuses a pipe whose
// server is not root, and hands every message read to its sink. Start, RequestStop, Stop from
// one thread; Stop joins (at most about a tenth of a second).
#pragma once

#include <functional>
#include <memory>

#include "core/pipe_message.h"
#include "core/worker_thread.h"

namespace zarn {

class StatusListener {
 public:
  static constexpr int64_t kRetryMs = 5000;
  using Sink = std::function<void(std::unique_ptr<PipeMessageBase> message)>;

  explicit StatusListener(Sink sink) : sink_(std::move(sink)) {}
  ~StatusListener() { Stop(); }
  StatusListener(const StatusListener&) = delete;
  StatusListener& operator=(const StatusListener&) = delete;

  // Starts the thread unless it runs (a listener told to stop is first joined and replaced).
  void Start();
  // Never waits.
  void RequestStop() { thread_.RequestStop(); }
  bool Stopped() const { return !thread_.IsRunning(); }
  void Stop();

 private:
  void Run();

  Sink sink_;
  WorkerThread thread_;
};

}  // namespace zarn
