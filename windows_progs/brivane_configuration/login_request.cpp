/*
 * Connects to the engine's login pipe and writes one login message with the user name, password
 * and this machine's id, retrying failed connections; the message is written only after the pipe's
 * server is confirmed to be root.
 */
#include "brivane_configuration/login_request.h"

#include "core/log.h"
#include "core/machine_id.h"
#include "core/pipe_io.h"
#include "platform/clock.h"
#include "platform/named_pipe.h"

namespace zarn {

bool SendLoginRequest(const std::string& user_name, const std::string& password) {
  const std::string machine_id = GetMachineId();
  bool refused = false;
  for (int attempt = 0; attempt < kLoginAttempts; ++attempt) {
    if (attempt > 0) platform::CurrentClock().SleepMs(kLoginRetryMs);
    int error = platform::kPipeErrorNone;
    std::unique_ptr<platform::PipeConnection> pipe =
        platform::OpenPipe(kLoginPipeName, &error, {kLoginConnectWaitMs});
    // A busy error here means the connect wait already ran out, so every remaining try is given
    // up, not just this one.
    if (!pipe && error == platform::kPipeErrorPipeBusy) break;  // its time is up
    if (!pipe) continue;
    if (!platform::PeerIsRoot(*pipe)) {
      // The refused flag keeps this error to one log line per call, however many tries meet such a
      // pipe.
      if (!refused) LogError("The login pipe is not served by the engine; the request was not sent");
      refused = true;
      continue;
    }
    std::unique_ptr<PipeMessageBase> message =
        std::make_unique<LoginPipeMessage>(user_name, password, machine_id);
    if (WritePipeMessage(pipe.get(), message)) return true;
  }
  return false;
}

}  // namespace zarn
