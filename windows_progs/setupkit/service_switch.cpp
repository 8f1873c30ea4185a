/*
 * Drives a service to the running or stopped state by polling it against one deadline. From the
 * opposite settled state it asks the service manager to start or stop the service. From a pending
 * state it sleeps in short steps. The start type decides whether a service counts as disabled, and
 * a disabled one can be switched to start on demand.
 */
#include "setupkit/service_switch.h"

#include <optional>

#include "platform/clock.h"
#include "platform/service_control.h"

namespace zarn {
namespace {

// The sleep between polls; each sleep is cut down to the time left before the deadline.
constexpr int64_t kPollMs = 50;

using platform::ServiceState;

}  // namespace

bool SwitchService(const std::string& name, bool start, int64_t timeout_ms) {
  platform::Clock& clock = platform::RealClock();  // waits for real processes
  const int64_t deadline = clock.TickMs() + timeout_ms;
  const ServiceState wanted = start ? ServiceState::kRunning : ServiceState::kStopped;
  while (true) {
    const std::optional<ServiceState> state = platform::QueryServiceState(name);
    if (!state) return false;
    if (*state == wanted) return true;
    const int64_t left = deadline - clock.TickMs();
    if (left <= 0) return false;
    // From the other settled state, ask; pending states are waited out.
    const ServiceState other = start ? ServiceState::kStopped : ServiceState::kRunning;
    if (*state == other) {
      // left is handed on, so the start or stop request can wait no longer than the time that
      // remains.
      const int rc = start ? platform::StartService(name, left) : platform::StopService(name, left);
      // The service raced us into a pending state: look again.
      const bool raced = rc == platform::kServiceErrorAlreadyRunning ||
                         rc == platform::kServiceErrorNotActive ||
                         rc == platform::kServiceErrorCannotAcceptControl;
      if (rc != platform::kServiceErrorNone && !raced) return false;
      // After an accepted request the state is polled again at once. A raced error falls through
      // to the sleep and is then polled like a pending state.
      if (rc == platform::kServiceErrorNone) continue;
    }
    clock.SleepMs(std::min(kPollMs, deadline - clock.TickMs()));
  }
}

bool ServiceIsDisabled(const std::string& name) {
  const std::optional<platform::ServiceStartType> type = platform::QueryServiceStartType(name);
  return !type || *type == platform::ServiceStartType::kDisabled;
}

bool MakeDisabledServiceStartOnDemand(const std::string& name) {
  if (!ServiceIsDisabled(name)) return true;
  return platform::ChangeServiceStartType(name, platform::ServiceStartType::kDemand) ==
         platform::kServiceErrorNone;
}

}  // namespace zarn
