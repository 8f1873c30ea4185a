/*
 * Runs a registry-backed service manager on POSIX: registration lives in registry values, while
 * each running service has a host process that holds an flock on a lock file, publishes its state
 * and process id in a state file, and answers one 4-byte control per connection on a Unix socket.
 * StartService forks a detached host or starts its init-system unit, then polls HostAlive and the
 * state file until the service is running; ControlService and StopService connect to the socket.
 * Inside the host, RunServiceDispatcher takes the lock, runs the service main on a second thread,
 * and serves controls and termination signals on its own thread. The handler and status calls
 * reach the shared DispatcherContext through g_context.
 */
#include "platform/service_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/service_units.h"
#include "platform/system_root.h"

extern char** environ;

namespace zarn::platform {
namespace {

constexpr char kServicesKey[] = "HKLM\\System\\CurrentControlSet\\Services\\";
constexpr char kNameVariable[] = "ZARN_SERVICE_NAME";
// The starter passes the ready pipe's write end as descriptor 3 and names it in this variable; the
// host closes it once it holds its lock, which is how StartService learns that the host has
// settled.
constexpr char kReadyFdVariable[] = "ZARN_SERVICE_READY_FD";
constexpr int kReadyFd = 3;
// Sleep between polls of the lock and the state file, which bounds how late a start or stop is
// noticed.
constexpr int kPollSliceMs = 20;
// A client that connects but sends nothing within 5 seconds is dropped, since the dispatcher
// serves one connection at a time.
constexpr int kControlReadTimeoutMs = 5000;

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// The name becomes both a folder name and a registry key part, so separators, dot names and NUL
// are refused.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

std::string StateFilePath(const std::string& name) { return ServiceRuntimeFolder(name) + "/state"; }
std::string LockFilePath(const std::string& name) { return ServiceRuntimeFolder(name) + "/lock"; }
std::string ControlPath(const std::string& name) { return ServiceRuntimeFolder(name) + "/control"; }

// Creates each prefix that ends before a slash, then the full path: for "/run/x/svc" it makes
// "/run", "/run/x" and then "/run/x/svc". Existing folders are accepted, and starting at 1 skips
// the root slash.
bool MakeFolders(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The line goes to a temporary name unique to this process and thread and is then renamed over
// "state", so a reader sees either the old line or the whole new one. For kRunning and pid 1234
// the line is "4 1234\n".
bool WriteStateFile(const std::string& name, ServiceState state, int32_t pid) {
  const std::string final_path = StateFilePath(name);
  const std::string temp_path = final_path + ".tmp." + std::to_string(getpid()) + "." +
                                std::to_string(static_cast<long>(gettid()));
  int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string text =
      std::to_string(static_cast<uint32_t>(state)) + " " + std::to_string(pid) + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp_path.c_str(), final_path.c_str()) != 0) {
    unlink(temp_path.c_str());
    return false;
  }
  return true;
}

// Only the leading number is parsed; a missing or empty file, or a value outside 1..4 (the range
// of ServiceState), gives nullopt.
std::optional<ServiceState> ReadStateFile(const std::string& name) {
  int fd = open(StateFilePath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[64] = {};
  ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (got <= 0) return std::nullopt;
  const unsigned long value = std::strtoul(text, nullptr, 10);
  if (value < 1 || value > 4) return std::nullopt;
  return static_cast<ServiceState>(value);
}

// The host's process id as its state file gives it, or -1.
pid_t ReadStatePid(const std::string& name) {
  int fd = open(StateFilePath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[64] = {};
  ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (got <= 0) return -1;
  const char* space = std::strchr(text, ' ');
  if (!space) return -1;
  const long pid = std::strtol(space + 1, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// A process's start time (in clock ticks since boot) while it lives and is not a zombie: the
// pair (pid, start time) names one process even if its id is later reused. nullopt otherwise.
std::optional<unsigned long long> LiveProcessStart(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024] = {};
  ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (got <= 0) return std::nullopt;
  const char* after_name = std::strrchr(text, ')');  // the name may hold spaces and brackets
  if (!after_name || after_name[1] != ' ') return std::nullopt;
  const char state = after_name[2];
  // Zombie and dead processes count as ended even though /proc still lists them.
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  // Fields after the name: state is field 3, the start time field 22.
  const char* at = after_name + 2;
  // Each pass moves past one space: starting at field 3, 19 passes land on the start of field 22.
  for (int field = 3; field < 22; ++field) {
    at = std::strchr(at, ' ');
    if (!at) return std::nullopt;
    ++at;
  }
  return std::strtoull(at, nullptr, 10);
}

// True while a host holds the service's lock. The lock file is the host's user's alone: anyone
// else goes by the host's process as the state file names it.
bool HostAlive(const std::string& name) {
  int fd = open(LockFilePath(name).c_str(), O_RDONLY | O_CLOEXEC);
  // EACCES means the lock file exists but is another user's, so the state file's process is
  // checked instead; any other open error counts as not alive.
  if (fd < 0) return errno == EACCES && LiveProcessStart(ReadStatePid(name)).has_value();
  bool alive = false;
  // The lock is tried without blocking, and EWOULDBLOCK means a host holds it. A lock taken here
  // is released at once so that a host starting now is not kept out.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    alive = errno == EWOULDBLOCK;
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return alive;
}

// The host's lock file, opened for the host. Whoever may open a file may take its lock and keep
// it, which would keep every later host from starting: the file is the host's user's alone
// (0600). One found otherwise (an earlier version made it readable by everyone, so it may be
// open elsewhere with its lock held) is replaced by a new one. -1 on failure.
int OpenHostLock(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    // The file is kept only if it is a regular file owned by this user, with no group or other
    // permission bits and a single link. Otherwise it is unlinked and created afresh, and a second
    // mismatch gives -1.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        (st.st_mode & 077) == 0 && st.st_nlink == 1)
      return fd;
    close(fd);
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  }
  return -1;
}

bool IsRegistered(const std::string& name) {
  return IsPlainName(name) && CurrentRegistry().KeyExists(ServiceRegistryKey(name));
}

// Splits a command line at spaces; double quotes group a part that holds spaces.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  bool have = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if (c == ' ' && !quoted) {
      if (have) parts.push_back(current);
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  if (have) parts.push_back(current);
  return parts;
}

// After EINTR, poll is retried with only the time left before the fixed deadline, so interruptions
// do not lengthen the total wait.
bool WaitReadable(int fd, int64_t timeout_ms) {
  const int64_t deadline = MonotonicMs() + timeout_ms;
  while (true) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int rc = poll(&entry, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Each partial receive waits afresh with the full timeout; end of file before size bytes gives
// false.
bool ReadAllBytes(int fd, void* data, size_t size, int64_t timeout_ms) {
  auto* bytes = static_cast<uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    if (!WaitReadable(fd, timeout_ms)) return false;
    ssize_t got = recv(fd, bytes + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool SendAllBytes(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
    ssize_t sent = send(fd, bytes + done, size - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

void PutU32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

bool FillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, so a path of sizeof(sun_path) characters
  // or more is refused.
  if (path.size() >= sizeof(address->sun_path)) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The service run by this host process, while RunServiceDispatcher runs.
struct DispatcherContext {
  std::mutex lock;
  std::string name;
  ServiceControlHandler handler;
  ServiceStatus status;
};

// Points at RunServiceDispatcher's local context from just before the main thread starts until
// after it has been joined, and is null otherwise.
std::mutex g_context_lock;
DispatcherContext* g_context = nullptr;

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// SO_PEERCRED gives the connecting process's user; only root or the user the host runs as may send
// controls.
bool PeerMayControl(int fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == 0 || credentials.uid == geteuid();
}

// Delivers one control to the service's handler on the calling (dispatcher) thread.
uint32_t DeliverControl(DispatcherContext& context, uint32_t control) {
  ServiceControlHandler handler;
  {
    std::lock_guard<std::mutex> guard(context.lock);
    if (!context.handler) return kServiceErrorCannotAcceptControl;
    // A stop is refused unless the service accepts stops and is running. Accepting it marks
    // kStopPending at once, so a second stop is refused until the service reports again.
    if (control == kServiceControlStop) {
      if (!(context.status.controls_accepted & kServiceAcceptStop) ||
          context.status.current_state != ServiceState::kRunning) {
        return kServiceErrorCannotAcceptControl;
      }
      context.status.current_state = ServiceState::kStopPending;
      WriteStateFile(context.name, ServiceState::kStopPending, getpid());
    }
    // The handler is copied and called after the lock is released, so a handler that calls
    // ReportServiceStatus, which takes the same lock, does not deadlock.
    handler = context.handler;
  }
  handler(control);
  return kServiceErrorNone;
}

void ServeControlConnection(DispatcherContext& context, int fd) {
  uint8_t request[4];
  if (!PeerMayControl(fd)) {
    uint8_t reply[4];
    PutU32(reply, kServiceErrorAccessDenied);
    SendAllBytes(fd, reply, sizeof(reply));
    return;
  }
  if (!ReadAllBytes(fd, request, sizeof(request), kControlReadTimeoutMs)) return;
  uint8_t reply[4];
  PutU32(reply, DeliverControl(context, GetU32(request)));
  SendAllBytes(fd, reply, sizeof(reply));
}

int OpenControlSocket(const std::string& name) {
  const std::string path = ControlPath(name);
  sockaddr_un address{};
  if (!FillAddress(path, &address)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path.c_str());  // left by a host that has gone; we hold the lock
  // chmod to 0600 limits connecting to the host's user; root can still connect.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The init system starts the host; it then reports like one the manager started.
int StartThroughUnit(const std::string& name, const std::string& unit, int64_t timeout_ms) {
  ServiceUnits& units = CurrentServiceUnits();
  const int64_t deadline = MonotonicMs() + timeout_ms;
  if (!units.Start(unit)) return kServiceErrorServiceDependencyFail;
  while (true) {
    // While the lock is held, the state file decides the outcome. When the lock is free and the
    // unit is inactive, HostAlive is checked again, so a host that took the lock between the two
    // checks is not taken for a failure.
    if (HostAlive(name)) {
      auto state = ReadStateFile(name);
      if (state == ServiceState::kRunning) return kServiceErrorNone;
      if (state == ServiceState::kStopped || state == ServiceState::kStopPending) {
        return kServiceErrorProcessAborted;
      }
    } else if (!units.IsActive(unit) && !HostAlive(name)) {
      return kServiceErrorProcessAborted;  // the unit's process ended before it took the lock
    }
    if (MonotonicMs() >= deadline) return kServiceErrorRequestTimeout;
    usleep(kPollSliceMs * 1000);
  }
}

}  // namespace

std::string ServiceRegistryKey(const std::string& name) { return kServicesKey + name; }

std::string ServiceRuntimeFolder(const std::string& name) {
  return ServiceStateFolder() + "/" + name;
}

bool RegisterService(const std::string& name, const std::string& image_path,
                     ServiceStartType start_type, const std::string& display_name,
                     const std::string& systemd_unit) {
  // The unit's boot setting is changed before the registry, so a refusal by the init system leaves
  // the registration untouched.
  if (!IsPlainName(name)) return false;
  const std::string key = ServiceRegistryKey(name);
  if (!systemd_unit.empty() &&
      !CurrentServiceUnits().SetStartAtBoot(systemd_unit, start_type == ServiceStartType::kAuto))
    return false;
  if (!WriteRegString(key, "ImagePath", image_path, RegType::kExpandString) ||
      !WriteRegDword(key, "Start", static_cast<uint32_t>(start_type)) ||
      !WriteRegDword(key, "Type", 0x30) || !WriteRegString(key, "DisplayName", display_name))
    return false;
  // Without a unit, any SystemdUnit value left by an earlier registration is deleted so that
  // StartService no longer uses it; an absent value counts as success.
  if (!systemd_unit.empty()) return WriteRegString(key, kServiceUnitValue, systemd_unit);
  return !ReadRegString(key, kServiceUnitValue) || CurrentRegistry().DeleteValue(key, kServiceUnitValue);
}

int DeleteService(const std::string& name) {
  if (!IsRegistered(name)) return kServiceErrorDoesNotExist;
  const std::string key = ServiceRegistryKey(name);
  // The unit is disabled before the key is deleted, because the unit's name is read from that key.
  const std::string unit = ReadRegString(key, kServiceUnitValue).value_or("");
  if (!unit.empty() && !CurrentServiceUnits().SetStartAtBoot(unit, false))
    return kServiceErrorAccessDenied;
  return CurrentRegistry().DeleteKey(key) ? kServiceErrorNone : kServiceErrorAccessDenied;
}

std::optional<ServiceStartType> QueryServiceStartType(const std::string& name) {
  if (!IsRegistered(name)) return std::nullopt;
  auto value = ReadRegDword(ServiceRegistryKey(name), "Start");
  // A missing Start value counts as demand. Stored values 0, 1 and 2 map to kAuto, 4 maps to
  // kDisabled, and 3 or anything else maps to kDemand.
  if (!value) return ServiceStartType::kDemand;
  switch (*value) {
    case 0:
    case 1:
    case 2:
      return ServiceStartType::kAuto;
    case 4:
      return ServiceStartType::kDisabled;
    default:
      return ServiceStartType::kDemand;
  }
}

int ChangeServiceStartType(const std::string& name, ServiceStartType start_type) {
  if (!IsRegistered(name)) return kServiceErrorDoesNotExist;
  const std::string unit = ReadRegString(ServiceRegistryKey(name), kServiceUnitValue).value_or("");
  if (!unit.empty() &&
      !CurrentServiceUnits().SetStartAtBoot(unit, start_type == ServiceStartType::kAuto))
    return kServiceErrorAccessDenied;
  return WriteRegDword(ServiceRegistryKey(name), "Start", static_cast<uint32_t>(start_type))
             ? kServiceErrorNone
             : kServiceErrorAccessDenied;
}

std::optional<ServiceState> QueryServiceState(const std::string& name) {
  if (!IsRegistered(name)) return std::nullopt;
  // A free lock outranks the state file, so a crashed host shows kStopped; a held lock with no
  // readable state is still starting.
  if (!HostAlive(name)) return ServiceState::kStopped;
  return ReadStateFile(name).value_or(ServiceState::kStartPending);
}

int StartService(const std::string& name, int64_t timeout_ms) {
  if (!IsRegistered(name)) return kServiceErrorDoesNotExist;
  if (QueryServiceStartType(name) == ServiceStartType::kDisabled) return kServiceErrorDisabled;
  if (HostAlive(name)) return kServiceErrorAlreadyRunning;
  // Services are root's: a host started by anyone else would run the service as that user.
  if (geteuid() != 0) return kServiceErrorAccessDenied;
  const std::string unit = ReadRegString(ServiceRegistryKey(name), kServiceUnitValue).value_or("");
  if (!unit.empty() && CurrentServiceUnits().Running()) {
    return StartThroughUnit(name, unit, timeout_ms);
  }
  const std::vector<std::string> parts =
      SplitCommandLine(ReadRegString(ServiceRegistryKey(name), "ImagePath").value_or(""));
  if (parts.empty() || access(parts[0].c_str(), X_OK) != 0) return kServiceErrorProcessAborted;
  if (!MakeFolders(ServiceRuntimeFolder(name))) return kServiceErrorAccessDenied;

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  for (const std::string& part : parts) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  const std::string name_prefix = std::string(kNameVariable) + "=";
  const std::string ready_prefix = std::string(kReadyFdVariable) + "=";
  // The caller's environment is passed on, except that earlier values of the two service variables
  // are replaced by this name and descriptor 3.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    if (text.starts_with(name_prefix) || text.starts_with(ready_prefix)) continue;
    environment.push_back(text);
  }
  environment.push_back(name_prefix + name);
  environment.push_back(ready_prefix + std::to_string(kReadyFd));
  std::vector<char*> envp;
  for (std::string& text : environment) envp.push_back(text.data());
  envp.push_back(nullptr);

  int ready[2];
  // O_CLOEXEC keeps both pipe ends out of the exec'd host, except the copy dup2 makes at
  // descriptor 3, which does not carry the flag.
  if (pipe2(ready, O_CLOEXEC) != 0) return kServiceErrorGenFailure;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    close(ready[0]);
    close(ready[1]);
    return kServiceErrorGenFailure;
  }
  pid_t child = fork();
  if (child == 0) {
    // Detach twice so that the host belongs to no one's session and is nobody's zombie.
    setsid();
    // The first child exits at once and is reaped below, so the host is reparented instead of
    // remaining this caller's child.
    pid_t host = fork();
    if (host != 0) _exit(host < 0 ? 1 : 0);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    dup2(ready[1], kReadyFd);  // the host closes it once it holds the lock
    // Every descriptor above 3 is closed, so the host inherits none of the caller's other files or
    // sockets.
    close_range(kReadyFd + 1, ~0U, 0);
    if (chdir("/") != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent's write end must be closed, or end of file on the pipe would never arrive even
  // after the host closes its copy.
  close(ready[1]);
  close(null_fd);
  if (child < 0) {
    close(ready[0]);
    return kServiceErrorGenFailure;
  }
  int child_status = 0;
  while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
  }

  const int64_t deadline = MonotonicMs() + timeout_ms;
  // End of file on the ready pipe: the host holds its lock, or it has ended.
  const bool settled = WaitReadable(ready[0], timeout_ms);
  close(ready[0]);
  if (!settled) return kServiceErrorRequestTimeout;
  while (true) {
    // A host that ends before running frees its lock, which gives ProcessAborted here instead of a
    // wait until the timeout.
    if (!HostAlive(name)) return kServiceErrorProcessAborted;
    auto state = ReadStateFile(name);
    if (state == ServiceState::kRunning) return kServiceErrorNone;
    if (state == ServiceState::kStopped || state == ServiceState::kStopPending) {
      return kServiceErrorProcessAborted;
    }
    if (MonotonicMs() >= deadline) return kServiceErrorRequestTimeout;
    usleep(kPollSliceMs * 1000);
  }
}

int ControlService(const std::string& name, uint32_t control, int64_t timeout_ms) {
  if (!IsRegistered(name)) return kServiceErrorDoesNotExist;
  if (!HostAlive(name)) return kServiceErrorNotActive;
  sockaddr_un address{};
  if (!FillAddress(ControlPath(name), &address)) return kServiceErrorGenFailure;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kServiceErrorGenFailure;
  // connect needs write permission on the 0600 socket, so other users get EACCES; a missing socket
  // or a refused connection becomes CannotAcceptControl.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int e = errno;
    close(fd);
    if (e == EACCES || e == EPERM) return kServiceErrorAccessDenied;
    return kServiceErrorCannotAcceptControl;  // the host has not opened its socket yet
  }
  uint8_t request[4];
  PutU32(request, control);
  uint8_t reply[4];
  // Any send or receive failure, not only a timeout, is reported as RequestTimeout.
  int result = kServiceErrorRequestTimeout;
  if (SendAllBytes(fd, request, sizeof(request)) &&
      ReadAllBytes(fd, reply, sizeof(reply), timeout_ms)) {
    result = static_cast<int>(GetU32(reply));
  }
  close(fd);
  return result;
}

int StopService(const std::string& name, int64_t timeout_ms) {
  const int64_t deadline = MonotonicMs() + timeout_ms;
  // Taken before the stop: the host releases its lock a moment before its process ends, and
  // the caller may be about to replace the host's files.
  const pid_t host = ReadStatePid(name);
  const std::optional<unsigned long long> host_start =
      host == getpid() ? std::nullopt : LiveProcessStart(host);  // a host in this process goes on
  int result = ControlService(name, kServiceControlStop, timeout_ms);
  if (result != kServiceErrorNone) return result;
  // Waits until the lock is free and, when the pid was known, until that process (matched by its
  // start time) has ended, so a reused pid does not prolong the wait.
  while (HostAlive(name) || (host_start && LiveProcessStart(host) == host_start)) {
    if (MonotonicMs() >= deadline) return kServiceErrorRequestTimeout;
    usleep(kPollSliceMs * 1000);
  }
  return kServiceErrorNone;
}

int RunServiceDispatcher(const std::string& name, const ServiceMainFunction& service_main) {
  const char* started_as = std::getenv(kNameVariable);
  // The name must equal ZARN_SERVICE_NAME; both variables are unset afterwards, so processes the
  // service starts do not inherit them.
  if (!IsPlainName(name) || started_as == nullptr || name != started_as) {
    return kServiceErrorNotConnected;
  }
  int ready_fd = -1;
  if (const char* ready = std::getenv(kReadyFdVariable)) ready_fd = std::atoi(ready);
  unsetenv(kReadyFdVariable);
  unsetenv(kNameVariable);
  // Closing descriptor 3 ends StartService's wait on the pipe, and it runs on every path,
  // including failures, so the starter never waits out its timeout on the pipe.
  auto release_starter = [&ready_fd] {
    if (ready_fd >= 0) close(ready_fd);
    ready_fd = -1;
  };

  if (!MakeFolders(ServiceRuntimeFolder(name))) {
    release_starter();
    return kServiceErrorGenFailure;
  }
  int lock_fd = OpenHostLock(LockFilePath(name));
  if (lock_fd < 0) {
    release_starter();
    return kServiceErrorGenFailure;
  }
  // A second host for the same name fails here without blocking, before it touches the running
  // host's files.
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    close(lock_fd);
    release_starter();
    return kServiceErrorAlreadyRunning;
  }
  DispatcherContext context;
  context.name = name;
  context.status.current_state = ServiceState::kStartPending;
  // The state is written before the starter is released, so StartService's poll after the pipe
  // closes sees kStartPending rather than a stale kStopped.
  WriteStateFile(name, ServiceState::kStartPending, getpid());
  int listen_fd = OpenControlSocket(name);
  release_starter();
  if (listen_fd < 0) {
    WriteStateFile(name, ServiceState::kStopped, getpid());
    close(lock_fd);
    return kServiceErrorGenFailure;
  }

  const sigset_t signals = TerminationSignals();
  // The signals are blocked before the main thread is created, so that thread inherits the mask
  // and the signals stay pending for sigtimedwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  {
    std::lock_guard<std::mutex> guard(g_context_lock);
    g_context = &context;
  }

  std::atomic<bool> main_done{false};
  std::string argument0 = name;
  std::thread main_thread([&] {
    char* argv[] = {argument0.data(), nullptr};
    service_main(1, argv);
    main_done = true;
  });

  bool stop_wanted = false;  // a termination signal not yet delivered
  while (true) {
    {
      std::lock_guard<std::mutex> guard(context.lock);
      const bool stopped = context.status.current_state == ServiceState::kStopped;
      // The loop ends only once service_main has returned and the service has either reported
      // kStopped or never registered a handler.
      if (main_done && (stopped || !context.handler)) break;
    }
    pollfd entry{listen_fd, POLLIN, 0};
    // poll waits at most 100 ms, so signals and the exit condition are checked at least that
    // often; each client is served fully before the next.
    if (poll(&entry, 1, 100) > 0) {
      int client = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ServeControlConnection(context, client);
        close(client);
      }
    }
    timespec zero{};
    // A zero timeout only takes an already pending signal; a stop that cannot be delivered yet,
    // such as while start pending, is retried on each pass.
    if (sigtimedwait(&signals, nullptr, &zero) > 0) stop_wanted = true;
    if (stop_wanted && DeliverControl(context, kServiceControlStop) == kServiceErrorNone) {
      stop_wanted = false;
    }
  }
  main_thread.join();

  {
    std::lock_guard<std::mutex> guard(g_context_lock);
    g_context = nullptr;
  }
  // The socket goes first and kStopped is written before the lock is released, so once the lock is
  // free the state file already says kStopped.
  close(listen_fd);
  unlink(ControlPath(name).c_str());
  WriteStateFile(name, ServiceState::kStopped, getpid());
  close(lock_fd);
  return kServiceErrorNone;
}

bool RegisterServiceControlHandler(const std::string& name, ServiceControlHandler handler) {
  std::lock_guard<std::mutex> guard(g_context_lock);
  if (!g_context || g_context->name != name || !handler) return false;
  std::lock_guard<std::mutex> inner(g_context->lock);
  g_context->handler = std::move(handler);
  return true;
}

bool ReportServiceStatus(const ServiceStatus& status) {
  std::lock_guard<std::mutex> guard(g_context_lock);
  if (!g_context) return false;
  std::lock_guard<std::mutex> inner(g_context->lock);
  // The stored status decides which controls DeliverControl accepts, and the state file is written
  // while both locks are held.
  g_context->status = status;
  return WriteStateFile(g_context->name, status.current_state, getpid());
}

void BlockTerminationSignals() {
  const sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool WaitForTerminationSignal(int64_t timeout_ms) {
  const sigset_t signals = TerminationSignals();
  if (timeout_ms < 0) {
    int signal_number = 0;
    return sigwait(&signals, &signal_number) == 0;
  }
  timespec wait{static_cast<time_t>(timeout_ms / 1000),
                static_cast<long>((timeout_ms % 1000) * 1'000'000)};
  while (true) {
    int rc = sigtimedwait(&signals, nullptr, &wait);
    if (rc > 0) return true;
    if (rc < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace zarn::platform
