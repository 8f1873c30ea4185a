/*
 * Wraps ReadPipeMessage with a deadline for the whole connection and a frame count. The abort test
 * given to the read checks both the calling thread's stop and the deadline, and records which of
 * them fired so that Next can tell why the read ended.
 */
#include "brivane/pipe_request_reader.h"

#include "core/pipe_io.h"
#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn {

PipeRequestReader::PipeRequestReader(platform::PipeConnection& client, Limits limits)
    : client_(client),
      limits_(limits),
      deadline_ms_(platform::CurrentClock().TickMs() + limits.time_ms) {}

PipeRequestReader::Outcome PipeRequestReader::Next(std::unique_ptr<PipeMessageBase>* message) {
  platform::Clock& clock = platform::CurrentClock();
  bool late = false;
  bool stopped = false;
  const bool read = ReadPipeMessage(&client_, message, [&] {
    stopped = ThreadShouldStop();
    late = clock.TickMs() >= deadline_ms_;
    return stopped || late;
  });
  if (!read) {
    // Stop is reported ahead of lateness when both hold.
    if (stopped) return Outcome::kStopped;
    return late ? Outcome::kTooSlow : Outcome::kEnded;
  }
  // The frame past the limit is read and then discarded. With frames = 2, the third Next returns
  // kTooManyFrames.
  if (++frames_ > limits_.frames) {
    message->reset();
    return Outcome::kTooManyFrames;
  }
  return Outcome::kMessage;
}

const char* PipeRequestReader::Reason(Outcome outcome) {
  switch (outcome) {
    case Outcome::kTooSlow:
      return "it took too long";
    case Outcome::kTooManyFrames:
      return "it sent too many messages";
    default:
      return "it ended";
  }
}

}  // namespace zarn
