/*
 * Chooses how registered services reach the init system, and drives systemctl for it.
 * CurrentServiceUnits returns a test override if one is installed. Otherwise it returns
 * SystemdUnits when the system root is "/" and systemctl exists, and NoUnits in every other case.
 * SystemdUnits turns each request into one systemctl run through RunSystemctl, which spawns it
 * with stdio on /dev/null and reports success only on exit status 0.
 */
#include "platform/service_units.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/system_root.h"

extern char** environ;

namespace zarn::platform {
namespace {

// Returns the first executable of the two fixed locations, else null; the check is made again on
// every call.
const char* SystemctlPath() {
  for (const char* path : {"/usr/bin/systemctl", "/bin/systemctl"})
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

// Runs systemctl with the arguments, quietly, and waits for it; true when it exits with 0.
bool RunSystemctl(std::vector<std::string> arguments) {
  const char* program = SystemctlPath();
  if (!program) return false;
  // argv[0] is the full path; argv points into arguments, which lives until the child has been
  // spawned.
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  const int rc = posix_spawn(&child, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // Retries the wait when a signal interrupts it; any other wait failure reports false.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SystemdUnits : public ServiceUnits {
 public:
  bool Running() override { return access("/run/systemd/system", F_OK) == 0; }
  // The "--" keeps a unit name that starts with "-" from being read as an option.
  bool Start(const std::string& unit) override { return RunSystemctl({"start", "--", unit}); }
  bool IsActive(const std::string& unit) override {
    return RunSystemctl({"is-active", "--quiet", "--", unit});
  }
  bool SetStartAtBoot(const std::string& unit, bool start) override {
    return RunSystemctl({start ? "enable" : "disable", "--quiet", "--", unit});
  }
};

class NoUnits : public ServiceUnits {
 public:
  bool Running() override { return false; }
  bool Start(const std::string&) override { return false; }
  bool IsActive(const std::string&) override { return false; }
  bool SetStartAtBoot(const std::string&, bool) override { return true; }
};

std::atomic<ServiceUnits*> g_override{nullptr};

}  // namespace

ServiceUnits& CurrentServiceUnits() {
  static SystemdUnits systemd;
  static NoUnits none;
  if (ServiceUnits* units = g_override.load()) return *units;
  return SystemRoot() == "/" && SystemctlPath() ? static_cast<ServiceUnits&>(systemd) : none;
}

// exchange hands back whatever was installed; nested overrides must end in reverse order, or a
// stale pointer is restored.
ScopedServiceUnitsOverride::ScopedServiceUnitsOverride(ServiceUnits& units)
    : previous_(g_override.exchange(&units)) {}

ScopedServiceUnitsOverride::~ScopedServiceUnitsOverride() { g_override.store(previous_); }

}  // namespace zarn::platform
