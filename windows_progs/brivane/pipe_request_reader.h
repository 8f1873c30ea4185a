// Reading a client's request on one of the engine's pipes within limits: a time for the whole
// connection (counted from the reader's creation, on the process clock) and a number of frames.
// A client that trickles its frames, or sends frame after frame, holds nothing for long.
#pragma once

#include <cstdint>
#include <memory>

#include "core/pipe_message.h"
#include "platform/named_pipe.h"

namespace zarn {

class PipeRequestReader {
 public:
  struct Limits {
    int64_t time_ms = 0;  // for the whole connection
    int frames = 0;
  };
  enum class Outcome {
    kMessage,        // *message holds the next frame's message
    kEnded,          // the client closed, or sent a frame that is no message (logged by the read)
    kTooSlow,        // the time ran out
    kTooManyFrames,  // one frame more than the limit came
    kStopped,        // the calling thread was asked to stop
  };

  PipeRequestReader(platform::PipeConnection& client, Limits limits);
  PipeRequestReader(const PipeRequestReader&) = delete;
  PipeRequestReader& operator=(const PipeRequestReader&) = delete;

  // Reads the next frame. Not thread-safe: the client's own thread.
  Outcome Next(std::unique_ptr<PipeMessageBase>* message);

  // What the log says of a refused client: "it took too long", "it sent too many messages".
  static const char* Reason(Outcome outcome);

 private:
  platform::PipeConnection& client_;
  const Limits limits_;
  const int64_t deadline_ms_;
  int frames_ = 0;
};

}  // namespace zarn
