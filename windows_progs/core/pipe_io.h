// Reading and writing pipe messages on a connection, and the one-shot command sender.
#pragma once

#include <memory>
#include <vector>

#include "core/pipe_message.h"
#include "core/worker_thread.h"
#include "platform/named_pipe.h"

namespace zarn {

// The pipes between the programs.
inline constexpr char kStatusPipeName[] = "\\\\.\\pipe\\zarnstatus";
inline constexpr char kCommandPipeName[] = "\\\\.\\pipe\\zarnbackup";
inline constexpr char kLoginPipeName[] = "\\\\.\\pipe\\zarnlogin";
inline constexpr char kConfigPipeName[] = "\\\\.\\pipe\\zarnconfig";
inline constexpr char kRestorePipeName[] = "\\\\.\\pipe\\zarnrestore";

// Writes the message as one frame. On success the message is freed (message becomes null) and
// true is returned. False, leaving the message with the caller, when message or pipe is null or
// closed, the message is too large to frame, or not every byte could be written (the peer has
// gone, or the calling thread was asked to stop while the pipe was full).
bool WritePipeMessage(platform::PipeConnection* pipe, std::unique_ptr<PipeMessageBase>& message);

// Writes the messages as consecutive frames in one write: the same bytes as WritePipeMessage
// for each in turn. On success every message is freed (the list becomes empty) and true is
// returned; false, leaving the list as it is, in the cases WritePipeMessage gives false for
// any of them.
bool WritePipeMessages(platform::PipeConnection* pipe,
                       std::vector<std::unique_ptr<PipeMessageBase>>& messages);

// Waits for the next frame, polling every 10 ms on the process clock and ending with false as
// soon as stop() is true (an empty stop test never ends the wait). Once a frame has begun it is
// read whole, however the bytes arrive, unless the peer closes or stop() fires.
// True with *out set to the message (owned by the caller). False, with *out null, when out or
// pipe is null, the pipe is closed or fails, the peer closes, or stop() fires: callers treat
// false as the end of the connection. A frame that is too long or that the factory refuses is
// logged as "Bad pipe message (code %u, length %u)" (LogCounted: counted per user on a thread
// that serves one) and the connection is closed.
bool ReadPipeMessage(platform::PipeConnection* pipe, std::unique_ptr<PipeMessageBase>* out,
                     const platform::PipeStopTest& stop = ThreadShouldStop);

// Opens the command pipe, writes the message and closes the pipe. The message is consumed in
// every case. When the pipe cannot be opened, logs "Unable to open command pipe: %d" with the
// pipe's error code (2 when the engine is not running) and returns false.
bool SendCommandMessage(std::unique_ptr<PipeMessageBase> message);

}  // namespace zarn
