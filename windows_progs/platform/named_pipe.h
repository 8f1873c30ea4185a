// Named pipes ("\\.\pipe\<name>") as AF_UNIX stream sockets, one per name and serving user.
//
// A server creates a PipeListener for a name and accepts one client at a time into a
// PipeConnection; a client opens a PipeConnection by the pipe's name. Where a Windows server
// would create one pipe instance per client, here one listener lives as long as the server
// and each instance's thread calls Accept on it. Failures report
// Windows-style last-error values (kPipeError*) so callers can log them as the system would.
//
// Where a name lives depends on who serves it. Root's servers (the engine's pipes) are at
// PipeFolder()/<name>: a folder of root's that no one else may write (0750, group "zarn" when
// it exists), so no other user can take one of those names, not even while its server is down.
// Any other user's servers (a desktop program's own pipe, such as the one the engine answers
// logins on) are at UserPipeFolder(uid)/<name>, inside the user's own runtime folder: each user
// has the name to themselves. A server finds anything left at its name in its own folder and
// replaces it. Each socket is 0660, group "zarn" when it exists. Servers still check every
// client with PeerIsRootOrZarnMember, and clients that send a secret or act on what they read
// check the server (PeerIsRoot, PeerIsUser) first.
//
// Sockets at a path of the caller's choosing (CreateAt) may also live in a folder that several
// users share (SocketFolder::kShared: 01770, group "zarn"): there each socket is its owner's
// alone (0600) and nothing of another user's is ever replaced.
//
// The kernel queues a listening socket's connecting clients up to a bound; while the queue is
// full, a connect fails at once. A member who connects and closes as fast as it can keeps that
// queue full, so:
// - Root's servers of a private socket also listen at its root door (RootDoorPath): a second
//   socket in a folder only root may enter. Root's clients go through the door, which no member
//   can fill.
// - Every client waits for a place in a full queue, in the kernel's queue of waiting connects
//   (woken as the server takes the client ahead), for as long as its PipeConnectWait allows.
//
// Writes never raise SIGPIPE. Every wait (accept, read, write) can be ended by a stop test,
// which is polled every 10 ms while the call has to wait, so a worker can always be joined.
// Accept on a thread with a ThreadWake (every WorkerThread) also ends as soon as the thread's
// stop is requested, and then tests the stop test only every second otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/thread_wake.h"

namespace zarn::platform {

// Last-error values reported by the calls below (the numbers Windows uses for the same cases).
inline constexpr int kPipeErrorNone = 0;
inline constexpr int kPipeErrorFileNotFound = 2;   // no server listens on that name
inline constexpr int kPipeErrorAccessDenied = 5;   // permissions refuse the socket or folder
inline constexpr int kPipeErrorInvalidHandle = 6;  // the connection or listener is closed
inline constexpr int kPipeErrorGenFailure = 31;    // any other system failure
inline constexpr int kPipeErrorBrokenPipe = 109;   // the peer has closed the connection
inline constexpr int kPipeErrorInvalidName = 123;  // not "\\.\pipe\<name>" with a plain name
inline constexpr int kPipeErrorAlreadyExists = 183;  // a non-socket file sits at the pipe's path
inline constexpr int kPipeErrorNameTooLong = 206;  // the socket path exceeds what AF_UNIX holds
inline constexpr int kPipeErrorPipeBusy = 231;     // another server already serves the name
inline constexpr int kPipeErrorTimeout = 1460;     // the wait's time limit passed
inline constexpr int kPipeErrorCancelled = 1223;   // the stop test ended the wait

// Returns true when a wait should end early. An empty function never stops.
using PipeStopTest = std::function<bool()>;

// How long a client waits for a place in its server's queue while that is full.
inline constexpr int64_t kPipeConnectWaitMs = 10000;
// A waiting connect looks at its stop test this often (each look queues it anew).
inline constexpr int64_t kPipeConnectSliceMs = 100;

struct PipeConnectWait {
  int64_t ms = kPipeConnectWaitMs;  // 0: one attempt, which fails at once on a full queue
  PipeStopTest stop;                // ends the wait early (kPipeErrorCancelled)
};

// The waiting of a connect, apart from the socket calls (a test drives it with a FakeClock):
// calls attempt(slice_ms), which tries once and waits at most slice_ms (0: not at all) in the
// server's full queue, until it reports anything but kPipeErrorPipeBusy, wait.ms has passed on
// the process clock (kPipeErrorPipeBusy) or wait.stop fires (kPipeErrorCancelled). Returns the
// last report. Any thread.
int ConnectWithin(const PipeConnectWait& wait, const std::function<int(int64_t slice_ms)>& attempt);

// The POSIX socket path of a pipe name "\\.\pipe\<name>" (prefix matched without regard to
// case) as the user uid serves it: PipeFolder()/<name> for root, UserPipeFolder(uid)/<name> for
// anyone else. nullopt when the name has another form or <name> is empty, ".", "..", or holds
// "/", "\" or a NUL. Any thread.
std::optional<std::string> PipeSocketPathFor(const std::string& pipe_name, uint32_t uid);
// The same as root serves it.
std::optional<std::string> PipeSocketPath(const std::string& pipe_name);
// Root's own way to root's server of the socket at socket_path ("<folder>/<name>"):
// "<folder's parent>/root-<folder's name>/<name>", in a folder of root's alone (0700).
std::string RootDoorPath(const std::string& socket_path);

struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// One end of a connected pipe. Not thread-safe: one reader and one writer thread at most, and
// Close only from the owner. Not copyable.
class PipeConnection {
 public:
  PipeConnection() = default;
  virtual ~PipeConnection() = default;
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;

  // Writes all size bytes. False (with *error set when given) when the connection is closed,
  // the peer has gone, the stop test fired before everything was written, or the system
  // refused; a write that could not deliver every byte is a failed write.
  virtual bool WriteAll(const void* data, size_t size, const PipeStopTest& stop = {},
                        int* error = nullptr) = 0;
  // Reads exactly size bytes, waiting for more as long as the peer keeps the connection open.
  // False when the peer closes first (kPipeErrorBrokenPipe), the stop test fires
  // (kPipeErrorCancelled) or the system refuses; the bytes already read are then lost.
  virtual bool ReadExact(void* data, size_t size, const PipeStopTest& stop = {},
                         int* error = nullptr) = 0;
  // Never waits. True with *available = the bytes readable now (0 when none has arrived yet).
  // False when nothing is left to read and the peer has closed, or on a system failure: the
  // end of the connection is visible here instead of "0 bytes" forever.
  virtual bool PeekAvailable(size_t* available, int* error = nullptr) = 0;
  // Waits until the peer has sent something or closed the connection (true; PeekAvailable
  // tells which), or until wake (when given) is set, the calling thread's stop is requested (its
  // ThreadWake) or timeout_ms passes (false). Reads nothing. A closed connection gives true.
  virtual bool WaitForPeer(int64_t timeout_ms, const WakeEvent* wake = nullptr) = 0;
  // The peer process's credentials as the kernel recorded them at connect time.
  virtual std::optional<PeerCredentials> GetPeerCredentials() = 0;
  // Closes this end (idempotent). Later calls fail with kPipeErrorInvalidHandle.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
};

// Passes every call to another connection; derive from it to override one call in a test.
class ForwardingPipeConnection : public PipeConnection {
 public:
  explicit ForwardingPipeConnection(PipeConnection& target) : target_(target) {}
  bool WriteAll(const void* data, size_t size, const PipeStopTest& stop = {},
                int* error = nullptr) override {
    return target_.WriteAll(data, size, stop, error);
  }
  bool ReadExact(void* data, size_t size, const PipeStopTest& stop = {},
                 int* error = nullptr) override {
    return target_.ReadExact(data, size, stop, error);
  }
  bool PeekAvailable(size_t* available, int* error = nullptr) override {
    return target_.PeekAvailable(available, error);
  }
  bool WaitForPeer(int64_t timeout_ms, const WakeEvent* wake = nullptr) override {
    return target_.WaitForPeer(timeout_ms, wake);
  }
  std::optional<PeerCredentials> GetPeerCredentials() override {
    return target_.GetPeerCredentials();
  }
  void Close() override { target_.Close(); }
  bool IsOpen() const override { return target_.IsOpen(); }

 private:
  PipeConnection& target_;
};

// How the folder of a socket at a path of the caller's choosing is treated.
enum class SocketFolder {
  // The creating user's own: made when missing (root's 0750 with group "zarn", anyone else's
  // 0700); found, it must be a folder of that user (never a link), and write access for anyone
  // else is taken away. Whatever sits at the socket's name is removed first, unless it is a
  // live socket of the same user (kPipeErrorPipeBusy).
  kPrivate,
  // Shared by group "zarn" (made 01770 when missing; the sticky bit keeps each user's entries
  // their own). The socket is 0600: only its owner and root may connect. A socket of ours
  // left by a server that has gone is replaced; anything else at the name is an error.
  kShared,
};

// The server side of one pipe name: a listening socket, and for root's server of a private
// socket its root door too. Accept may be called from several threads at once (each accepted
// client goes to exactly one of them). Destroying the listener closes it and removes its socket
// files (unless another server has replaced them since); connections already accepted stay open.
// Destroy it only after every Accept has returned. Not copyable.
class PipeListener {
 public:
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Listens on the pipe's socket for the calling process's user (PipeSocketPathFor with the
  // effective uid), in that user's own folder (SocketFolder::kPrivate). A live server of the
  // same user on the name gives kPipeErrorPipeBusy; a folder at the path
  // kPipeErrorAlreadyExists; a pipe folder that is a link or another user's
  // kPipeErrorAccessDenied. Null on failure with *error set. Any thread.
  static std::unique_ptr<PipeListener> Create(const std::string& pipe_name, int* error = nullptr);
  // The same for a socket at an absolute POSIX path (a device that is not a pipe name, such as
  // FilterDevicePath(), or a socket in a shared folder), its folder treated as folder says.
  // Root's private socket gets its root door as well (made, or the name taken, as the socket
  // is; the door's folder is narrowed to 0700): a server that cannot have it is not made.
  static std::unique_ptr<PipeListener> CreateAt(const std::string& socket_path,
                                                int* error = nullptr,
                                                SocketFolder folder = SocketFolder::kPrivate);

  // Waits for one client; one already waiting at the root door comes first. timeout_ms < 0
  // waits without a time limit; 0 takes only a client already waiting. Null when the stop test
  // fires (kPipeErrorCancelled), the time limit passes (kPipeErrorTimeout) or the system
  // refuses. The caller decides whether to serve the client (PeerIsRootOrZarnMember): the door
  // only keeps out whoever cannot enter its folder.
  std::unique_ptr<PipeConnection> Accept(const PipeStopTest& stop = {}, int64_t timeout_ms = -1,
                                         int* error = nullptr);

  const std::string& socket_path() const { return main_.path; }
  // Empty when the listener has no root door.
  const std::string& door_path() const { return door_.path; }

 private:
  struct Socket {
    int fd = -1;
    std::string path;
    // Identity of the socket file we bound, so that we never remove a successor's socket.
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  // Binds and listens at path; door: a root door, in a folder of root's alone.
  static std::optional<Socket> Listen(const std::string& path, SocketFolder folder, int* error,
                                      bool door = false);
  static void Close(Socket& socket);
  PipeListener(Socket main, Socket door) : main_(std::move(main)), door_(std::move(door)) {}
  Socket main_;
  Socket door_;
};

// Connects to root's server of a pipe name, waiting while its queue is full as wait says (then
// kPipeErrorPipeBusy). A root caller goes through the root door when the door's folder and the
// folder above it are root's alone, else (an older server, a test's socket) by the name. Null
// with *error set on failure; a name nobody serves (no socket, or a socket whose server has
// gone) gives kPipeErrorFileNotFound at once. Any thread.
std::unique_ptr<PipeConnection> OpenPipe(const std::string& pipe_name, int* error = nullptr,
                                         const PipeConnectWait& wait = {});
// Connects to the server that the user uid runs for a pipe name (PipeSocketPathFor). A root
// caller reaches the user's socket with the user's file-system identity, so that nothing the
// user placed in that folder leads it where the user could not go (no account for uid:
// kPipeErrorAccessDenied). The caller checks the server (PeerIsUser) before it trusts it.
// Any thread.
std::unique_ptr<PipeConnection> OpenUserPipe(const std::string& pipe_name, uint32_t uid,
                                             int* error = nullptr,
                                             const PipeConnectWait& wait = {});
// The same as OpenPipe for a socket at an absolute POSIX path (see PipeListener::CreateAt).
std::unique_ptr<PipeConnection> OpenSocketAt(const std::string& socket_path, int* error = nullptr,
                                             const PipeConnectWait& wait = {});

// Two connected ends of an anonymous pipe (a socket pair); for in-process channels and tests.
std::pair<std::unique_ptr<PipeConnection>, std::unique_ptr<PipeConnection>> CreatePipePair();

// True when the peer runs as root.
bool PeerIsRoot(PipeConnection& connection);
// True when the peer runs as the user uid.
bool PeerIsUser(PipeConnection& connection, uint32_t uid);
// True when the peer runs as root or its user belongs to group "zarn" (primary group at connect
// time or any group of the user's account). False when the credentials are unavailable.
bool PeerIsRootOrZarnMember(PipeConnection& connection);
bool CredentialsAreRootOrZarnMember(const PeerCredentials& credentials);

}  // namespace zarn::platform
