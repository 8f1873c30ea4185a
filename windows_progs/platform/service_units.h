// The init system's side of a registered service on a real installation: a systemd unit that
// runs the same host (see service_control.h). When a service's registration names a unit, the
// service manager lets systemd start the host, so that it runs in the unit's own cgroup and
// survives the process that asked, and makes the unit start at boot exactly when the service's
// start type is automatic. A stop needs no unit call: the host ends on the stop control and
// the unit goes inactive with it.
//
// The system's units are systemd's only when the system root is "/" and systemctl is there;
// below a temporary root nothing reaches the machine's init system.
#pragma once

#include <string>

namespace zarn::platform {

class ServiceUnits {
 public:
  virtual ~ServiceUnits() = default;
  // True when the init system runs (systemd booted), so that units can be started.
  virtual bool Running() = 0;
  // Asks the init system to start the unit; true when it took the request. It does not wait
  // for the service inside to report running.
  virtual bool Start(const std::string& unit) = 0;
  // True while the unit is active (its process started and not ended).
  virtual bool IsActive(const std::string& unit) = 0;
  // Enables (start at boot) or disables the unit; true on success. Also while the init system
  // does not run (in a chroot, for example).
  virtual bool SetStartAtBoot(const std::string& unit, bool start) = 0;
};

// The units in force for the process: an override installed by a test, else systemd's (see
// above), else none (never running, starts nothing, enabling succeeds as there is nothing to
// change). Any thread.
ServiceUnits& CurrentServiceUnits();

// Installs units for the lifetime of this object (tests only); restores the previous on exit.
class ScopedServiceUnitsOverride {
 public:
  explicit ScopedServiceUnitsOverride(ServiceUnits& units);
  ~ScopedServiceUnitsOverride();
  ScopedServiceUnitsOverride(const ScopedServiceUnitsOverride&) = delete;
  ScopedServiceUnitsOverride& operator=(const ScopedServiceUnitsOverride&) = delete;

 private:
  ServiceUnits* previous_;
};

}  // namespace zarn::platform
