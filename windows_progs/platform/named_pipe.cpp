#include "platform/named_pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/system_root.h"
#include "platform/thread_wake.h"
#include "platform/user_identity.h"

namespace zarn::platform {
namespace {

constexpr int kPollSliceMs = 10;
// An Accept on a thread with a ThreadWake: its stop request wakes it, so the stop test need only
// be looked at now and then. Servers wait in Accept most of their life; an idle engine should
// not wake for them a hundred times a second.
constexpr int kWakeableAcceptSliceMs = 1000;
constexpr int kListenBacklog = 64;
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr char kZarnGroup[] = "zarn";
constexpr char kRootDoorPrefix[] = "root-";

void SetError(int* error, int value) {
  if (error) *error = value;
}

int ErrorFromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
      return kPipeErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kPipeErrorAccessDenied;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
      return kPipeErrorBrokenPipe;
    case EBADF:
      return kPipeErrorInvalidHandle;
    case ENAMETOOLONG:
      return kPipeErrorNameTooLong;
    default:
      return kPipeErrorGenFailure;
  }
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::optional<gid_t> ZarnGroupId() {
  std::vector<char> buffer(4096);
  group entry{};
  group* found = nullptr;
  while (true) {
    int rc = getgrnam_r(kZarnGroup, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

bool FillAddress(const std::string& path, sockaddr_un* address, int* error) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) {
    SetError(error, kPipeErrorNameTooLong);
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits until fd (or other_fd, when >= 0) is ready for events, polling the stop test every
// slice. With a deadline (>= 0, monotonic ms) the wait ends with kPipeErrorTimeout when it
// passes. A wake descriptor (>= 0) that turns readable ends the slice early.
bool WaitReady(int fd, short events, const PipeStopTest& stop, int64_t deadline, int* error,
               int slice_ms = kPollSliceMs, int wake_fd = -1, int other_fd = -1) {
  while (true) {
    if (stop && stop()) {
      SetError(error, kPipeErrorCancelled);
      return false;
    }
    int slice = slice_ms;
    if (deadline >= 0) {
      int64_t left = deadline - MonotonicMs();
      if (left <= 0) {
        SetError(error, kPipeErrorTimeout);
        return false;
      }
      slice = static_cast<int>(std::min<int64_t>(left, slice_ms));
    }
    pollfd p[3] = {{fd, events, 0}, {other_fd, events, 0}, {wake_fd, POLLIN, 0}};
    int rc = poll(p, 3, slice);  // negative descriptors are passed over
    // Ready, or an error/hang-up the next call reports.
    if (rc > 0 && (p[0].revents != 0 || p[1].revents != 0)) return true;
    if (rc > 0) {
      // Woken: the stop test decides. A wake-up signalled for another reason than a stop
      // (it never is) would only shorten the slices from then on.
      if (stop && stop()) continue;
      slice_ms = kPollSliceMs;
      wake_fd = -1;
      continue;
    }
    if (rc < 0 && errno != EINTR) {
      SetError(error, ErrorFromErrno(errno));
      return false;
    }
  }
}

class SocketPipeConnection final : public PipeConnection {
 public:
  explicit SocketPipeConnection(int fd) : fd_(fd) {}
  ~SocketPipeConnection() override { Close(); }

  bool WriteAll(const void* data, size_t size, const PipeStopTest& stop, int* error) override {
    if (fd_ < 0) {
      SetError(error, kPipeErrorInvalidHandle);
      return false;
    }
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
      ssize_t n = send(fd_, bytes + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitReady(fd_, POLLOUT, stop, -1, error)) return false;
        continue;
      }
      SetError(error, n == 0 ? kPipeErrorBrokenPipe : ErrorFromErrno(errno));
      return false;
    }
    return true;
  }

  bool ReadExact(void* data, size_t size, const PipeStopTest& stop, int* error) override {
    if (fd_ < 0) {
      SetError(error, kPipeErrorInvalidHandle);
      return false;
    }
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
      ssize_t n = recv(fd_, bytes + done, size - done, MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        SetError(error, kPipeErrorBrokenPipe);
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(fd_, POLLIN, stop, -1, error)) return false;
        continue;
      }
      SetError(error, ErrorFromErrno(errno));
      return false;
    }
    return true;
  }

  bool PeekAvailable(size_t* available, int* error) override {
    if (fd_ < 0) {
      SetError(error, kPipeErrorInvalidHandle);
      return false;
    }
    while (true) {
      int pending = 0;
      if (ioctl(fd_, FIONREAD, &pending) != 0) {
        SetError(error, ErrorFromErrno(errno));
        return false;
      }
      if (pending > 0) {
        if (available) *available = static_cast<size_t>(pending);
        return true;
      }
      // Nothing buffered: tell "not yet" from "never again".
      char probe;
      ssize_t n = recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) continue;  // data arrived between the two calls
      if (n == 0) {
        SetError(error, kPipeErrorBrokenPipe);
        return false;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (available) *available = 0;
        return true;
      }
      SetError(error, ErrorFromErrno(errno));
      return false;
    }
  }

  bool WaitForPeer(int64_t timeout_ms, const WakeEvent* wake) override {
    if (fd_ < 0) return true;
    const ThreadWake* stop = CurrentThreadWake();
    pollfd p[3] = {{fd_, POLLIN | POLLRDHUP, 0},
                   {wake && wake->Valid() ? wake->PollFd() : -1, POLLIN, 0},
                   {stop && stop->Valid() ? stop->PollFd() : -1, POLLIN, 0}};
    const int64_t deadline = MonotonicMs() + std::max<int64_t>(timeout_ms, 0);
    while (true) {
      const int64_t left = std::max<int64_t>(deadline - MonotonicMs(), 0);
      const int rc = poll(p, 3, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (rc > 0) return p[0].revents != 0;
      if (rc == 0 || errno != EINTR) return false;
    }
  }

  std::optional<PeerCredentials> GetPeerCredentials() override {
    if (fd_ < 0) return std::nullopt;
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred))
      return std::nullopt;
    return PeerCredentials{static_cast<uint32_t>(cred.uid), static_cast<uint32_t>(cred.gid),
                           static_cast<int32_t>(cred.pid)};
  }

  void Close() override {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  bool IsOpen() const override { return fd_ >= 0; }

 private:
  int fd_;
};

bool MakeFolder(const std::string& path, mode_t mode) {
  return mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

// Creates the missing parents of folder (0755), where the caller may.
bool MakeParents(const std::string& folder, int* error) {
  for (size_t slash = folder.find('/', 1); slash != std::string::npos;
       slash = folder.find('/', slash + 1)) {
    if (!MakeFolder(folder.substr(0, slash), 0755)) {
      SetError(error, ErrorFromErrno(errno));
      return false;
    }
  }
  return true;
}

// A shared socket folder: made when missing (01770 with group "zarn", else 0750); an existing
// one is left as the administrator made it.
bool EnsureSharedFolder(const std::string& folder, int* error) {
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    SetError(error, kPipeErrorAlreadyExists);
    return false;
  }
  if (!MakeParents(folder, error)) return false;
  if (mkdir(folder.c_str(), 0700) != 0) {
    if (errno == EEXIST) return true;  // another server won the race
    SetError(error, ErrorFromErrno(errno));
    return false;
  }
  std::optional<gid_t> group_id = ZarnGroupId();
  if (group_id && chown(folder.c_str(), static_cast<uid_t>(-1), *group_id) == 0) {
    chmod(folder.c_str(), 01770);
  } else {
    chmod(folder.c_str(), 0750);
  }
  return true;
}

// The calling user's own socket folder (SocketFolder::kPrivate): made when missing, else it
// must be a folder of this user, and no one else keeps write access to it. Only then may
// whatever sits at a name in it be taken for a leftover of this user's own. A root door's
// folder (door) is root's alone: nobody else may even enter it.
bool EnsurePrivateFolder(const std::string& folder, int* error, bool door = false) {
  const uid_t me = geteuid();
  struct stat st {};
  bool created = false;
  if (lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      SetError(error, ErrorFromErrno(errno));
      return false;
    }
    if (!MakeParents(folder, error)) return false;
    if (mkdir(folder.c_str(), me == 0 && !door ? 0750 : 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {  // EEXIST: another server won the race; checked below
      SetError(error, ErrorFromErrno(errno));
      return false;
    }
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, errno == ENOTDIR || errno == ELOOP ? kPipeErrorAccessDenied
                                                       : ErrorFromErrno(errno));
    return false;
  }
  bool ok = fstat(fd, &st) == 0 && st.st_uid == me;
  if (ok && created && me == 0 && !door) {
    if (std::optional<gid_t> group_id = ZarnGroupId()) (void)fchown(fd, static_cast<uid_t>(-1), *group_id);
  }
  // Write access of others (a folder an older installation shared with the group) goes: from
  // now on only this user makes entries here.
  const mode_t others_write = door ? S_ISVTX | 077 : S_ISVTX | S_IWGRP | S_IWOTH;
  if (ok && (st.st_mode & others_write) != 0)
    ok = fchmod(fd, st.st_mode & 07777 & ~others_write) == 0;
  ::close(fd);
  if (!ok) SetError(error, kPipeErrorAccessDenied);
  return ok;
}

// True when a server accepts connections on the socket at path.
bool SocketIsServed(const sockaddr_un& address) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  bool served = rc == 0 || errno == EAGAIN;  // EAGAIN: alive with a full backlog
  ::close(fd);
  return served;
}

}  // namespace

std::optional<std::string> PipeSocketPathFor(const std::string& pipe_name, uint32_t uid) {
  const size_t prefix_length = sizeof(kPipePrefix) - 1;
  if (pipe_name.size() <= prefix_length) return std::nullopt;
  for (size_t i = 0; i < prefix_length; ++i) {
    char a = pipe_name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != kPipePrefix[i]) return std::nullopt;
  }
  std::string name = pipe_name.substr(prefix_length);
  if (name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return std::nullopt;
  return (uid == 0 ? PipeFolder() : UserPipeFolder(uid)) + "/" + name;
}

std::optional<std::string> PipeSocketPath(const std::string& pipe_name) {
  return PipeSocketPathFor(pipe_name, 0);
}

std::string RootDoorPath(const std::string& socket_path) {
  const size_t slash = socket_path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  const size_t above = socket_path.rfind('/', slash - 1);
  if (above == std::string::npos) return std::string();
  return socket_path.substr(0, above + 1) + kRootDoorPrefix +
         socket_path.substr(above + 1, std::string::npos);
}

int ConnectWithin(const PipeConnectWait& wait,
                  const std::function<int(int64_t slice_ms)>& attempt) {
  Clock& clock = CurrentClock();
  const int64_t deadline = clock.TickMs() + std::max<int64_t>(wait.ms, 0);
  while (true) {
    const int64_t left = deadline - clock.TickMs();
    const int result = attempt(std::clamp<int64_t>(left, 0, kPipeConnectSliceMs));
    if (result != kPipeErrorPipeBusy || clock.TickMs() >= deadline) return result;
    if (wait.stop && wait.stop()) return kPipeErrorCancelled;
  }
}

void PipeListener::Close(Socket& socket) {
  if (socket.fd < 0) return;
  struct stat st {};
  if (lstat(socket.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == socket.device &&
      static_cast<uint64_t>(st.st_ino) == socket.inode) {
    unlink(socket.path.c_str());
  }
  ::close(socket.fd);
  socket.fd = -1;
}

PipeListener::~PipeListener() {
  Close(door_);
  Close(main_);
}

std::unique_ptr<PipeListener> PipeListener::Create(const std::string& pipe_name, int* error) {
  SetError(error, kPipeErrorNone);
  std::optional<std::string> path = PipeSocketPathFor(pipe_name, geteuid());
  if (!path) {
    SetError(error, kPipeErrorInvalidName);
    return nullptr;
  }
  return CreateAt(*path, error, SocketFolder::kPrivate);
}

std::unique_ptr<PipeListener> PipeListener::CreateAt(const std::string& socket_path, int* error,
                                                     SocketFolder folder) {
  SetError(error, kPipeErrorNone);
  std::optional<Socket> main = Listen(socket_path, folder, error);
  if (!main) return nullptr;
  Socket door;
  if (geteuid() == 0 && folder == SocketFolder::kPrivate) {
    std::optional<Socket> made = Listen(RootDoorPath(socket_path), folder, error, true);
    if (!made) {
      Close(*main);
      return nullptr;
    }
    door = std::move(*made);
  }
  return std::unique_ptr<PipeListener>(new PipeListener(std::move(*main), std::move(door)));
}

std::optional<PipeListener::Socket> PipeListener::Listen(const std::string& path,
                                                         SocketFolder folder, int* error,
                                                         bool door) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size()) {
    SetError(error, kPipeErrorInvalidName);
    return std::nullopt;
  }
  sockaddr_un address;
  if (!FillAddress(path, &address, error)) return std::nullopt;
  const bool shared = folder == SocketFolder::kShared;
  if (slash > 0) {
    const std::string parent = path.substr(0, slash);
    if (!(shared ? EnsureSharedFolder(parent, error) : EnsurePrivateFolder(parent, error, door)))
      return std::nullopt;
  }

  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    const bool ours = S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
    if (S_ISDIR(st.st_mode) || (shared && !S_ISSOCK(st.st_mode))) {
      SetError(error, kPipeErrorAlreadyExists);
      return std::nullopt;
    }
    // In a private folder only what is ours can be a server to respect; the rest is debris.
    if ((shared || ours) && SocketIsServed(address)) {
      SetError(error, kPipeErrorPipeBusy);
      return std::nullopt;
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      SetError(error, ErrorFromErrno(errno));
      return std::nullopt;
    }
  }

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetError(error, ErrorFromErrno(errno));
    return std::nullopt;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    SetError(error, errno == EADDRINUSE ? kPipeErrorPipeBusy : ErrorFromErrno(errno));
    ::close(fd);
    return std::nullopt;
  }
  // Permissions are settled before listen(): until then nobody can connect.
  if (!shared && !door) {
    if (std::optional<gid_t> group_id = ZarnGroupId())
      (void)chown(path.c_str(), static_cast<uid_t>(-1), *group_id);
  }
  struct stat bound {};
  if (chmod(path.c_str(), shared || door ? 0600 : 0660) != 0 || lstat(path.c_str(), &bound) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    SetError(error, ErrorFromErrno(errno));
    unlink(path.c_str());
    ::close(fd);
    return std::nullopt;
  }
  return Socket{fd, path, static_cast<uint64_t>(bound.st_dev), static_cast<uint64_t>(bound.st_ino)};
}

std::unique_ptr<PipeConnection> PipeListener::Accept(const PipeStopTest& stop, int64_t timeout_ms,
                                                     int* error) {
  SetError(error, kPipeErrorNone);
  const int64_t deadline = timeout_ms < 0 ? -1 : MonotonicMs() + timeout_ms;
  while (true) {
    // Root's door first: whatever crowds the other socket, root's clients are taken at once.
    for (const Socket* socket : {&door_, &main_}) {
      if (socket->fd < 0) continue;
      while (true) {
        const int client = accept4(socket->fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) return std::make_unique<SocketPipeConnection>(client);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        SetError(error, ErrorFromErrno(errno));
        return nullptr;
      }
    }
    // A zero time limit still takes a client that is already waiting (accepted above).
    const ThreadWake* wake = CurrentThreadWake();
    const bool wakeable = wake != nullptr && wake->Valid();
    if (!WaitReady(main_.fd, POLLIN, stop, deadline, error,
                   wakeable ? kWakeableAcceptSliceMs : kPollSliceMs,
                   wakeable ? wake->PollFd() : -1, door_.fd)) {
      return nullptr;
    }
  }
}

namespace {

// One connect to address that waits at most slice_ms (0: not at all) while the server's queue
// is full. *fd set on success.
int ConnectOnce(const sockaddr_un& address, int64_t slice_ms, int* fd_out) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (slice_ms > 0 ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return ErrorFromErrno(errno);
  // A blocking connect to a full queue sleeps in the kernel's queue of waiting connects, woken
  // as the server takes a client: it gets in among any number of clients that retry at once.
  timeval limit{static_cast<time_t>(slice_ms / 1000),
                static_cast<suseconds_t>(slice_ms % 1000 * 1000)};
  if (slice_ms > 0 && setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) {
    const int e = errno;
    ::close(fd);
    return ErrorFromErrno(e);
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int e = errno;
    ::close(fd);
    return e == EAGAIN || e == EINTR ? kPipeErrorPipeBusy : ErrorFromErrno(e);
  }
  // Later waits are the connection's own (poll with a stop test), never the socket's.
  const timeval none{};
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  *fd_out = fd;
  return kPipeErrorNone;
}

// True when folder is a folder of root's alone, in a folder that only root may change (so that
// nobody can put another folder in its place).
bool IsRootsAlone(const std::string& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0)
    return false;
  const size_t slash = folder.rfind('/');
  const std::string above = slash == 0 ? "/" : folder.substr(0, slash);
  return slash != std::string::npos && lstat(above.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Connects to the socket at path (and, with door, first to its root door when that is
// root's alone), waiting while the server's queue is full as wait says.
std::unique_ptr<PipeConnection> Connect(const std::string& path, bool door, int* error,
                                        const PipeConnectWait& wait) {
  SetError(error, kPipeErrorNone);
  sockaddr_un address;
  if (!FillAddress(path, &address, error)) return nullptr;
  sockaddr_un door_address;
  const std::string door_path = door ? RootDoorPath(path) : std::string();
  bool through_door = !door_path.empty() &&
                      IsRootsAlone(door_path.substr(0, door_path.rfind('/'))) &&
                      FillAddress(door_path, &door_address, nullptr);
  int fd = -1;
  const int result = ConnectWithin(wait, [&](int64_t slice_ms) {
    if (through_door) {
      const int at_door = ConnectOnce(door_address, slice_ms, &fd);
      // No door there (an older server, or none at all): the name is the way.
      if (at_door == kPipeErrorNone || at_door == kPipeErrorPipeBusy) return at_door;
      through_door = false;
    }
    return ConnectOnce(address, slice_ms, &fd);
  });
  if (result != kPipeErrorNone) {
    SetError(error, result);
    return nullptr;
  }
  return std::make_unique<SocketPipeConnection>(fd);
}

}  // namespace

std::unique_ptr<PipeConnection> OpenPipe(const std::string& pipe_name, int* error,
                                         const PipeConnectWait& wait) {
  SetError(error, kPipeErrorNone);
  std::optional<std::string> path = PipeSocketPath(pipe_name);
  if (!path) {
    SetError(error, kPipeErrorInvalidName);
    return nullptr;
  }
  return OpenSocketAt(*path, error, wait);
}

std::unique_ptr<PipeConnection> OpenUserPipe(const std::string& pipe_name, uint32_t uid,
                                             int* error, const PipeConnectWait& wait) {
  SetError(error, kPipeErrorNone);
  std::optional<std::string> path = PipeSocketPathFor(pipe_name, uid);
  if (!path) {
    SetError(error, kPipeErrorInvalidName);
    return nullptr;
  }
  if (uid == 0) return OpenSocketAt(*path, error, wait);
  if (geteuid() != 0) return Connect(*path, false, error, wait);
  std::optional<UserIdentity> user = LookUpUserIdentity(uid);
  if (!user) {
    SetError(error, kPipeErrorAccessDenied);
    return nullptr;
  }
  ScopedFileIdentity as_user(*user);
  if (!as_user.ok()) {
    SetError(error, kPipeErrorAccessDenied);
    return nullptr;
  }
  return Connect(*path, false, error, wait);
}

std::unique_ptr<PipeConnection> OpenSocketAt(const std::string& socket_path, int* error,
                                             const PipeConnectWait& wait) {
  return Connect(socket_path, geteuid() == 0, error, wait);
}

std::pair<std::unique_ptr<PipeConnection>, std::unique_ptr<PipeConnection>> CreatePipePair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {nullptr, nullptr};
  return {std::make_unique<SocketPipeConnection>(fds[0]),
          std::make_unique<SocketPipeConnection>(fds[1])};
}

bool PeerIsRoot(PipeConnection& connection) {
  std::optional<PeerCredentials> credentials = connection.GetPeerCredentials();
  return credentials && credentials->uid == 0;
}

bool PeerIsUser(PipeConnection& connection, uint32_t uid) {
  std::optional<PeerCredentials> credentials = connection.GetPeerCredentials();
  return credentials && credentials->uid == uid;
}

bool PeerIsRootOrZarnMember(PipeConnection& connection) {
  std::optional<PeerCredentials> credentials = connection.GetPeerCredentials();
  return credentials && CredentialsAreRootOrZarnMember(*credentials);
}

bool CredentialsAreRootOrZarnMember(const PeerCredentials& credentials) {
  if (credentials.uid == 0) return true;
  std::optional<gid_t> group_id = ZarnGroupId();
  if (!group_id) return false;
  if (credentials.gid == *group_id) return true;
  std::optional<UserIdentity> account = LookUpUserIdentity(credentials.uid);
  return account && std::find(account->groups.begin(), account->groups.end(), *group_id) !=
                        account->groups.end();
}

}  // namespace zarn::platform
