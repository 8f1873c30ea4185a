// CommandPipeWriter: the thread that owns the status program's outgoing commands. The GUI thread
// queues commands (Queue); the thread connects to the engine's command pipe (waiting up to
// kRetryMs for a place while others keep the pipe's queue full), writes them in order, and
// while the pipe cannot be opened checks the service on the 1st, 7th, 13th ...
// failure in a row, starting it when it is stopped. Connection news go to the sink. Commands are
// written only to a pipe whose server is root. At most kDropOldestLimit commands wait while the
// engine cannot be reached.
//
// Stop asks the thread to end and joins it: commands still queued are first written to an open
// (or at once reopened) pipe, for at most kFlushMs, so that the stop command of an orderly
// shut-down reaches the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "brivane_status/status_events.h"
#include "core/message_queue.h"
#include "core/worker_thread.h"
#include "platform/named_pipe.h"
#include "platform/service_control.h"

namespace zarn {

inline constexpr char kBackupServiceName[] = "ZarnBackup";

// The service manager as the writer uses it; replaced in tests.
class ServiceGate {
 public:
  virtual ~ServiceGate() = default;
  // 0 with *state, or an error number (1060: not registered; 5: access denied).
  virtual int Query(platform::ServiceState* state) = 0;
  // 0 when started (or still starting), else an error number.
  virtual int Start() = 0;
};

// The real service manager for kBackupServiceName; a start waits at most a few seconds.
std::unique_ptr<ServiceGate> MakeServiceGate();

class CommandPipeWriter {
 public:
  static constexpr int64_t kRetryMs = 5000;
  // A queued command wakes the writer at once; the slice only bounds a missed notice.
  static constexpr int64_t kIdlePollMs = 1000;
  static constexpr int64_t kFlushMs = 1000;

  CommandPipeWriter(StatusEventSink& sink, std::unique_ptr<ServiceGate> gate);
  ~CommandPipeWriter() { Stop(); }
  CommandPipeWriter(const CommandPipeWriter&) = delete;
  CommandPipeWriter& operator=(const CommandPipeWriter&) = delete;

  bool Start();
  void Stop();
  // Any thread: the queue owns the command from now on.
  void Queue(std::unique_ptr<PipeMessage> command);

 private:
  void Run();
  bool Connect();
  void CheckService();
  bool Write(std::unique_ptr<PipeMessageBase>& message, bool flushing);
  void Flush();

  StatusEventSink& sink_;
  std::unique_ptr<ServiceGate> gate_;
  MessageQueue queue_;
  std::unique_ptr<platform::PipeConnection> pipe_;  // the writer thread's
  int failures_ = 0;                                 // in a row, the writer thread's
  WorkerThread thread_;
};

}  // namespace zarn
