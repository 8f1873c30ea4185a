#include "brivane_status/status_pipe_reader.h"

#include <memory>

#include "core/pipe_io.h"
#include "platform/named_pipe.h"

namespace zarn {

bool StatusPipeReader::Start() {
  return thread_.Start([this] { Run(); });
}

void StatusPipeReader::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void StatusPipeReader::Run() {
  while (!ThreadShouldStop()) {
    std::unique_ptr<platform::PipeConnection> pipe =
        platform::OpenPipe(kStatusPipeName, nullptr, {kRetryMs, ThreadShouldStop});
    // What the engine says is acted on (an update message runs an installer): only root's pipe.
    if (!pipe || !platform::PeerIsRoot(*pipe)) {
      pipe.reset();
      SleepUnlessStopped(kRetryMs);
      continue;
    }
    std::unique_ptr<PipeMessageBase> message;
    while (!ThreadShouldStop()) {
      // Sleeps until the engine writes; a stop request wakes it at once.
      if (!pipe->WaitForPeer(kWaitSliceMs)) continue;
      if (!ReadPipeMessage(pipe.get(), &message)) break;
      switch (message->Kind()) {
        case PipeMessageKind::kGeneric:
          sink_.OnPipeMessage(static_cast<const PipeMessage&>(*message));
          break;
        case PipeMessageKind::kState:
          sink_.OnStateMessage(static_cast<const StatePipeMessage&>(*message));
          break;
        case PipeMessageKind::kUpdate:
          sink_.OnUpdateMessage(static_cast<const UpdatePipeMessage&>(*message));
          break;
        default:
          break;
      }
      message.reset();
    }
    pipe->Close();
  }
}

}  // namespace zarn
