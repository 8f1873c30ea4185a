// StatusPipeReader: the thread that follows the engine's status pipe for the status program.
// It connects (waiting up to kRetryMs for a place while others keep the pipe's queue full; again
// kRetryMs after each failure, at once after a connection ends), refuses a pipe whose server is
// not root, and hands every generic message, snapshot and update message to the sink; other
// kinds are dropped. Start and Stop from one thread (the GUI thread); Stop asks the thread to
// end and joins it, which takes at most about a tenth of a second.
#pragma once

#include "brivane_status/status_events.h"
#include "core/worker_thread.h"

namespace zarn {

class StatusPipeReader {
 public:
  static constexpr int64_t kRetryMs = 5000;
  static constexpr int64_t kWaitSliceMs = 5000;

  explicit StatusPipeReader(StatusEventSink& sink) : sink_(sink) {}
  ~StatusPipeReader() { Stop(); }
  StatusPipeReader(const StatusPipeReader&) = delete;
  StatusPipeReader& operator=(const StatusPipeReader&) = delete;

  bool Start();
  void Stop();

 private:
  void Run();

  StatusEventSink& sink_;
  WorkerThread thread_;
};

}  // namespace zarn
