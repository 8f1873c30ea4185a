// The installer's view of the backup service: start or stop it and wait until it reports that
// state, and the start type. Over the service manager of platform/service_control.h.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

inline constexpr int64_t kServiceSwitchTimeoutMs = 120000;

// Brings the service into the running (start) or stopped state and waits up to timeout_ms for
// it to report that state; a start or stop already under way is waited out first. True when
// the service is in the state asked for on return. Any thread.
bool SwitchService(const std::string& name, bool start, int64_t timeout_ms = kServiceSwitchTimeoutMs);

// True when the start type is disabled, and when it cannot be read (not registered).
bool ServiceIsDisabled(const std::string& name);

// Makes a disabled service start on demand, leaving the rest of its registration; true when it
// was not disabled or now starts on demand.
bool MakeDisabledServiceStartOnDemand(const std::string& name);

}  // namespace zarn
