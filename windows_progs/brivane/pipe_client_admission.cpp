#include "brivane/pipe_client_admission.h"

#include "core/log.h"
#include "platform/clock.h"

namespace zarn {

std::unique_ptr<platform::PipeConnection> AcceptAdmittedClient(
    platform::PipeListener& listener, const PipeClientCheck& admit, const std::string& pipe_name,
    const platform::PipeStopTest& stop, const char* accept_error_prefix) {
  bool error_logged = false;
  while (!(stop && stop())) {
    int error = platform::kPipeErrorNone;
    std::unique_ptr<platform::PipeConnection> client = listener.Accept(stop, -1, &error);
    if (!client) {
      if (error == platform::kPipeErrorCancelled) break;
      if (!error_logged) {
        LogError("%s%d", accept_error_prefix, error);
        error_logged = true;
      }
      platform::CurrentClock().SleepMs(100);
      continue;
    }
    if (admit && admit(*client)) return client;
    auto credentials = client->GetPeerCredentials();
    LogWarning("Refused client of %s (user %ld)", pipe_name.c_str(),
               credentials ? static_cast<long>(credentials->uid) : -1L);
    client->Close();
  }
  return nullptr;
}

}  // namespace zarn
