/*
 * Serves the config pipe on a WorkerThread. Run makes a pipe, accepts one client at a time, checks
 * that the peer is root, and turns each login-result message into a LoginResult handed to
 * on_result_ on the worker thread. Start launches Run, Stop requests the stop and joins, and the
 * destructor calls Stop, so on_result_ is not called after destruction.
 */
#include "brivane_configuration/config_pipe_listener.h"

#include "core/log.h"
#include "core/pipe_io.h"
#include "platform/named_pipe.h"

namespace zarn {

ConfigPipeListener::ConfigPipeListener(std::function<void(const LoginResult&)> on_result)
    : on_result_(std::move(on_result)) {}

ConfigPipeListener::~ConfigPipeListener() { Stop(); }

void ConfigPipeListener::Start() {
  worker_.Start([this] { Run(); });
}

void ConfigPipeListener::Stop() {
  worker_.RequestStop();
  worker_.Join();
}

void ConfigPipeListener::Run() {
  // Shared by every pipe and connection of this run, so only the first refused peer is logged.
  bool refusal_logged = false;
  while (!ThreadShouldStop()) {
    std::unique_ptr<platform::PipeListener> listener = platform::PipeListener::Create(kConfigPipeName);
    if (!listener) {
      SleepUnlessStopped(kRetryMs);
      continue;
    }
    listening_.store(true);
    while (!ThreadShouldStop()) {
      // Accept gets ThreadShouldStop so it can return empty on a stop request; an empty client
      // ends this pipe, and a new one is made after kRetryMs.
      std::unique_ptr<platform::PipeConnection> client = listener->Accept(ThreadShouldStop);
      if (!client) break;
      // A login result decides what the user may do next: only the engine (root) may give one.
      if (!platform::PeerIsRoot(*client)) {
        if (!refusal_logged) LogError("Refused a login result from a process that is not the engine");
        refusal_logged = true;
        continue;
      }
      std::unique_ptr<PipeMessageBase> message;
      while (ReadPipeMessage(client.get(), &message)) {
        if (ThreadShouldStop()) return;
        if (!message || message->Kind() != PipeMessageKind::kLoginResult) continue;
        const auto& m = static_cast<const LoginResultPipeMessage&>(*message);
        LoginResult result;
        result.result = m.result;
        result.quota = m.quota;
        result.used = m.used;
        result.encryption_type = static_cast<int32_t>(m.encryption_type);
        on_result_(result);
      }
    }
    listening_.store(false);
    if (!ThreadShouldStop()) SleepUnlessStopped(kRetryMs);
  }
}

}  // namespace zarn
