// What the status program's two pipe threads hand to its GUI thread: copies of the messages read
// from the status pipe and the command-pipe writer's connection news. The threads call a
// StatusEventSink; the program's sink carries each value to the GUI thread.
#pragma once

#include <cstdint>

#include "core/pipe_message.h"

namespace zarn {

enum ServiceConnectionStatus : int32_t {
  CONNECTION_PENDING = 0,          // the writer thread started
  CONNECTION_OPEN = 1,             // the command pipe was opened
  CONNECTION_FAILED = 2,           // detail: a Windows-style error number (below)
  CONNECTION_SERVICE_STARTED = 3,  // the writer found the service stopped and started it
};

// Details of CONNECTION_FAILED besides the service manager's own error numbers.
inline constexpr int32_t kDetailServiceRunning = 1056;  // the service runs, its pipe does not answer
inline constexpr int32_t kDetailTimeout = 1460;         // the sixth failed attempt in a row

struct ServiceConnectionEvent {
  ServiceConnectionStatus status = CONNECTION_PENDING;
  int32_t detail = 0;
};

// Called on the pipe threads; implementations must not block for long.
class StatusEventSink {
 public:
  virtual ~StatusEventSink() = default;
  virtual void OnPipeMessage(const PipeMessage& message) = 0;
  virtual void OnStateMessage(const StatePipeMessage& snapshot) = 0;
  virtual void OnUpdateMessage(const UpdatePipeMessage& update) = 0;
  virtual void OnServiceConnection(const ServiceConnectionEvent& event) = 0;
};

}  // namespace zarn
