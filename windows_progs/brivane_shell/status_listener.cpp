/*
 * Runs the status listener's single worker thread. Run keeps connecting to the status pipe, drops
 * any connection whose server is not root, and passes every message read to the sink until it is
 * told to stop. Start and Stop manage that thread's life.
 */
#include "brivane_shell/status_listener.h"

#include "core/log.h"
#include "core/pipe_io.h"
#include "platform/named_pipe.h"

namespace zarn {

void StatusListener::Start() {
  // A thread that runs and has not been asked to stop is left alone. Otherwise any thread still
  // winding down is joined before a new one starts.
  if (thread_.IsRunning() && !thread_.StopRequested()) return;
  thread_.RequestStop();
  thread_.Join();
  thread_.Start([this] { Run(); });
}

void StatusListener::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void StatusListener::Run() {
  // The refusal is logged only once per run of the thread, even though the listener retries every
  // kRetryMs.
  bool refused_logged = false;
  while (!ThreadShouldStop()) {
    std::unique_ptr<platform::PipeConnection> pipe =
        platform::OpenPipe(kStatusPipeName, nullptr, {kRetryMs, ThreadShouldStop});
    if (pipe && !platform::PeerIsRoot(*pipe)) {
      if (!refused_logged) LogError("Status pipe is not served by the backup service");
      refused_logged = true;
      pipe.reset();
    }
    if (!pipe) {
      SleepUnlessStopped(kRetryMs);
      continue;
    }
    // Reading ends when the connection closes or a stop is asked for, and the outer loop then
    // reconnects without sleeping.
    std::unique_ptr<PipeMessageBase> message;
    while (ReadPipeMessage(pipe.get(), &message, ThreadShouldStop)) sink_(std::move(message));
  }
}

}  // namespace zarn
