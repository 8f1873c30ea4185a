// The service control manager: services registered in the registry, run by a host process that
// the manager starts detached, controlled over a socket.
//
// Registration: "HKLM\System\CurrentControlSet\Services\<name>" with ImagePath (the host's
// command line: a program path, then arguments; double quotes group a part with spaces), Start
// (a ServiceStartType), Type, DisplayName and, on a real installation, SystemdUnit: the unit that
// runs the same host (service_units.h). With a unit, StartService has the init system start it
// when the init system runs, and the unit starts at boot exactly when the start type is automatic.
//
// Run-time state lives in ServiceStateFolder()/<name>/ (folder 0755, owned by whoever runs the
// service, normally root):
//   "state"    (0644) the last reported state and the host's process id ("<state> <pid>\n"),
//              replaced atomically by the manager and the host;
//   "lock"     (0600) held (flock, exclusive) by the host for its whole life: a free lock means
//              no host runs, whatever "state" says (the host may have crashed). The file is the
//              host's user's alone, since whoever may open it may lock it and keep every later
//              host from starting; a host replaces one that others may open. Other users, who
//              cannot open it, take the host for alive while the process "state" names lives;
//   "control"  the host's control socket: a client sends one control code (uint32, little
//              endian) and receives the Windows error of the delivery (uint32; 0 when the
//              handler ran). Only root or the host's own user may send controls.
//
// The manager's side (StartService, StopService, QueryServiceState, ...) may be called from any
// thread of any process; the host's side (RunServiceDispatcher and the calls a service main
// makes) belongs to the host process. Errors are the Windows error numbers below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zarn::platform {

inline constexpr int kServiceErrorNone = 0;
inline constexpr int kServiceErrorAccessDenied = 5;
inline constexpr int kServiceErrorInvalidParameter = 87;
inline constexpr int kServiceErrorInvalidControl = 1052;         // not a control we know
inline constexpr int kServiceErrorRequestTimeout = 1053;         // no answer in time
inline constexpr int kServiceErrorAlreadyRunning = 1056;
inline constexpr int kServiceErrorDisabled = 1058;
inline constexpr int kServiceErrorCannotAcceptControl = 1061;    // not accepted in this state
inline constexpr int kServiceErrorNotActive = 1062;              // the service is not running
inline constexpr int kServiceErrorNotConnected = 1063;           // dispatcher outside a service
inline constexpr int kServiceErrorDoesNotExist = 1060;           // not registered
inline constexpr int kServiceErrorProcessAborted = 1067;         // the host ended while starting
inline constexpr int kServiceErrorGenFailure = 31;
inline constexpr int kServiceErrorServiceDependencyFail = 1068;  // the init system refused

// The registration value that names the service's systemd unit.
inline constexpr char kServiceUnitValue[] = "SystemdUnit";

enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

enum class ServiceStartType : uint32_t {
  kAuto = 2,
  kDemand = 3,
  kDisabled = 4,
};

inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceAcceptStop = 1;

// Registry key of a service.
std::string ServiceRegistryKey(const std::string& name);
// POSIX path of the service's state folder.
std::string ServiceRuntimeFolder(const std::string& name);

// ---- Manager side ----

// Creates or replaces the registration (with the unit, when one is given, enabled or disabled to
// match the start type). False when the name is not a plain name (empty, ".", "..", or holding
// "/" or "\"), the registry refuses, or the unit cannot be enabled or disabled.
bool RegisterService(const std::string& name, const std::string& image_path,
                     ServiceStartType start_type, const std::string& display_name,
                     const std::string& systemd_unit = "");
// Removes the registration and disables its unit; a running host goes on until it is stopped.
// kServiceErrorNone, kServiceErrorDoesNotExist, kServiceErrorAccessDenied (the registry or the
// init system refused).
int DeleteService(const std::string& name);
// Nullopt when not registered.
std::optional<ServiceStartType> QueryServiceStartType(const std::string& name);
// kServiceErrorNone, kServiceErrorDoesNotExist, or kServiceErrorAccessDenied when the registry
// refuses the write or the unit cannot be enabled or disabled (the registration is then left).
int ChangeServiceStartType(const std::string& name, ServiceStartType start_type);
// The current state, or nullopt when not registered. A host that is gone is kStopped.
std::optional<ServiceState> QueryServiceState(const std::string& name);

// Starts the host detached (own session, standard streams on /dev/null, ZARN_SERVICE_NAME set to
// the name), or through its unit while the init system runs, and waits up to timeout_ms for it
// to report running. Errors: DoesNotExist, Disabled, AlreadyRunning (not stopped), AccessDenied
// (the caller is not root), ProcessAborted (the host ended or reported stopped first; its
// program could not be run), ServiceDependencyFail (the init system refused the unit's start),
// RequestTimeout (still start pending; it goes on).
int StartService(const std::string& name, int64_t timeout_ms = 60000);
// Sends the stop control and waits up to timeout_ms for the host process to end. Errors:
// DoesNotExist, NotActive (already stopped), CannotAcceptControl (still starting),
// RequestTimeout, AccessDenied.
int StopService(const std::string& name, int64_t timeout_ms = 60000);
// Sends one control code without waiting for a state. Errors as StopService, and
// InvalidControl when the host does not know the code.
int ControlService(const std::string& name, uint32_t control, int64_t timeout_ms = 60000);

// ---- Host side ----

struct ServiceStatus {
  uint32_t service_type = 0x30;
  ServiceState current_state = ServiceState::kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
};

using ServiceMainFunction = std::function<void(int argc, char** argv)>;
using ServiceControlHandler = std::function<void(uint32_t control)>;

// Runs the service in this host: takes the service's lock, opens its control socket, runs
// service_main on a new thread (argv[0] is the name), then serves controls on the calling thread,
// each by the registered handler, until the service has reported kStopped and service_main has
// returned; SIGTERM and SIGINT count as a stop control (they are blocked in the calling thread,
// so call this before starting other threads). Returns 0 then, with the state file at kStopped.
// kServiceErrorNotConnected when the process was not started by StartService for this name (nor
// by a unit that sets ZARN_SERVICE_NAME), kServiceErrorAlreadyRunning when another host holds the
// lock, kServiceErrorGenFailure when the socket cannot be made.
int RunServiceDispatcher(const std::string& name, const ServiceMainFunction& service_main);

// Registers the handler of the running service; false when called outside
// RunServiceDispatcher's service or for another name. From the service main.
bool RegisterServiceControlHandler(const std::string& name, ServiceControlHandler handler);
// Records the status (state file, and which controls are delivered). False outside a service.
// Any thread of the host.
bool ReportServiceStatus(const ServiceStatus& status);

// ---- Console hosts ----

// Blocks SIGTERM and SIGINT in the calling thread (threads started later inherit the mask), so
// that WaitForTerminationSignal can take them. Call before starting threads.
void BlockTerminationSignals();
// Waits up to timeout_ms (< 0: no limit) for SIGTERM or SIGINT; true when one arrived.
bool WaitForTerminationSignal(int64_t timeout_ms);

}  // namespace zarn::platform
