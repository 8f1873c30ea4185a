/*
 * Carries window lists and window messages between processes over Unix sockets in one shared
 * folder, one socket per serving process, named by its pid and a random tag. A server thread
 * accepts one connection at a time and reads one request. It either replies with the window table
 * or hands the message to Deliver and replies with the outcome. The window table lives in Shared,
 * which the thread and the WindowMessageServer object hold jointly under one mutex. Clients find
 * sockets by scanning the folder, check the peer's pid and uid against the socket's name and
 * owner, and ask all processes at once on their own threads against one deadline.
 */
#include "platform/window_messages.h"

#include <dirent.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/clock.h"
#include "platform/named_pipe.h"
#include "platform/system_root.h"
#include "platform/thread_wake.h"

namespace zarn::platform {
namespace {

// Request op codes and reply codes as they travel on the wire; the reply codes are mapped back to
// SendOutcome only in SendTo.
constexpr uint32_t kOpList = 1;
constexpr uint32_t kOpSend = 2;
constexpr uint32_t kReplyNoSuchWindow = 0;
constexpr uint32_t kReplyNotHandled = 1;
constexpr uint32_t kReplyHandled = 2;
// Caps on what a peer may send: a list reply with more than kMaxWindows entries is dropped whole,
// and a text longer than kMaxText fails the read.
constexpr uint32_t kMaxWindows = 256;
constexpr uint32_t kMaxText = 4096;
// A client writes its whole request as soon as it has connected: one that has not done so
// within this time is dropped, so a silent connection never holds the server.
constexpr int64_t kRequestWaitMs = 250;
// The time a client has to take a reply.
constexpr int64_t kReplyWaitMs = 2000;

// Writes value as sizeof(T) bytes, lowest byte first, so Put<uint32_t>(out, 2) appends 02 00 00
// 00. Signed values go through uint64_t, so an int64_t of -1 becomes eight 0xFF bytes and
// Reader::Get turns them back into -1.
template <typename T>
void Put(std::string& out, T value) {
  unsigned char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

void PutText(std::string& out, const std::string& text) {
  // Cuts the text to kMaxText bytes before its length is written, so every text sent passes
  // GetText's size check on the other end.
  const std::string cut = text.substr(0, kMaxText);
  Put<uint32_t>(out, static_cast<uint32_t>(cut.size()));
  out += cut;
}

// The stop test of a wait that must end by deadline_ms (RealClock ticks), or when stop() is true.
std::function<bool()> Until(int64_t deadline_ms, std::function<bool()> stop = {}) {
  return [deadline_ms, stop = std::move(stop)] {
    // The deadline test is strict: the wait ends once the tick passes deadline_ms, not when it
    // reaches it.
    return RealClock().TickMs() > deadline_ms || (stop && stop());
  };
}

// Reads with an overall deadline so that a silent peer cannot hold the caller.
class Reader {
 public:
  Reader(PipeConnection& connection, std::function<bool()> stop)
      : connection_(connection), stop_(std::move(stop)) {}
  // Reads exactly sizeof(T) bytes and reassembles them in the order Put wrote them; a short or
  // late read returns false and leaves *value unchanged.
  template <typename T>
  bool Get(T* value) {
    unsigned char bytes[sizeof(T)];
    if (!connection_.ReadExact(bytes, sizeof(T), stop_)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    *value = static_cast<T>(v);
    return true;
  }
  bool GetText(std::string* text) {
    uint32_t size = 0;
    // A length above kMaxText fails the whole read, so no buffer is sized from an unchecked peer
    // value.
    if (!Get(&size) || size > kMaxText) return false;
    text->assign(size, '\0');
    // An empty text needs no further read.
    return size == 0 || connection_.ReadExact(text->data(), size, stop_);
  }

 private:
  PipeConnection& connection_;
  std::function<bool()> stop_;
};

// A control socket in the folder: "<pid>-<tag>", owned by the user who serves it.
struct ControlSocket {
  std::string path;
  uint32_t pid = 0;
  uint32_t owner_uid = 0;
};

// The process id of a control socket's name, or nullopt for any other name.
std::optional<uint32_t> PidOfName(const std::string& name) {
  const size_t dash = name.find('-');
  // Accepts only 1 to 10 decimal digits, a dash, then one or more lowercase hex digits.
  // "1234-00ff" gives 1234. "12a-ff", "-ab", "1234-" and "12-a-b" are rejected.
  if (dash == 0 || dash == std::string::npos || dash > 10 || dash + 1 == name.size() ||
      name.find_first_not_of("0123456789") != dash ||
      name.find_first_not_of("0123456789abcdef", dash + 1) != std::string::npos)
    return std::nullopt;
  const unsigned long pid = std::strtoul(name.substr(0, dash).c_str(), nullptr, 10);
  // Ten digits can exceed UINT32_MAX, for example 9999999999, and pid 0 is rejected as well.
  if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(pid);
}

// The control sockets in the folder (those of one process, when pid is given), at most
// kMaxWindowSocketsPerUser of each user.
std::vector<ControlSocket> FindControlSockets(std::optional<uint32_t> pid = std::nullopt) {
  std::vector<ControlSocket> found;
  std::map<uint32_t, size_t> per_user;
  const std::string folder = WindowSocketFolder();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return found;
  while (dirent* entry = readdir(dir)) {
    const std::optional<uint32_t> owner_pid = PidOfName(entry->d_name);
    if (!owner_pid || (pid && *pid != *owner_pid)) continue;
    ControlSocket socket{folder + "/" + entry->d_name, *owner_pid, 0};
    struct stat st {};
    // lstat does not follow a symbolic link, so only a real socket entry counts, and the entry's
    // owner becomes the window owner.
    if (lstat(socket.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    socket.owner_uid = static_cast<uint32_t>(st.st_uid);
    // The count grows in readdir order, so the first kMaxWindowSocketsPerUser sockets of each uid
    // are kept and the rest are dropped.
    if (per_user[socket.owner_uid]++ >= kMaxWindowSocketsPerUser) continue;
    found.push_back(std::move(socket));
  }
  closedir(dir);
  return found;
}

// A connection to the process that serves the socket: null unless the server is the process
// the name gives, run by the socket's owner.
std::unique_ptr<PipeConnection> Connect(const ControlSocket& socket, int* error = nullptr) {
  std::unique_ptr<PipeConnection> c = OpenSocketAt(socket.path, error);
  if (!c) return nullptr;
  const std::optional<PeerCredentials> peer = c->GetPeerCredentials();
  // The server must be the very process the name gives and must run as the socket's owner.
  // Otherwise the connection is dropped and the socket is treated as unreachable.
  if (!peer || peer->pid != static_cast<int32_t>(socket.pid) || peer->uid != socket.owner_uid)
    return nullptr;
  return c;
}

// Runs work(0) ... work(count - 1) each on a thread of its own and waits for them all.
void RunTogether(size_t count, const std::function<void(size_t)>& work) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  // One thread per item; with a count of zero nothing starts and the call returns at once.
  for (size_t i = 0; i < count; ++i) threads.emplace_back(work, i);
  for (std::thread& thread : threads) thread.join();
}

// One process's windows, read before deadline. A connection failure or a count above kMaxWindows
// gives an empty list, while a reply that breaks off keeps the windows read before the break.
std::vector<TopLevelWindow> ListWindowsOf(const ControlSocket& socket, int64_t deadline) {
  std::vector<TopLevelWindow> windows;
  std::unique_ptr<PipeConnection> c = Connect(socket);
  if (!c) return windows;
  std::string request;
  Put<uint32_t>(request, kOpList);
  if (!c->WriteAll(request.data(), request.size(), Until(deadline))) return windows;
  Reader in(*c, Until(deadline));
  uint32_t count = 0;
  if (!in.Get(&count) || count > kMaxWindows) return windows;
  for (uint32_t i = 0; i < count; ++i) {
    TopLevelWindow w;
    if (!in.Get(&w.handle) || !in.GetText(&w.window_class) || !in.GetText(&w.title)) break;
    // A process speaks only for its own windows.
    if (static_cast<uint32_t>(w.handle >> 32) != socket.pid) continue;
    w.owner_uid = socket.owner_uid;
    windows.push_back(std::move(w));
  }
  return windows;
}

// Sends one message on a fresh connection to the window's process.
SendOutcome SendTo(const std::vector<ControlSocket>& sockets, const WindowMessageRequest& r,
                   int64_t deadline) {
  // Sockets that fail Connect are passed over, but the first that connects decides the outcome: a
  // write or read failure there returns kFailed without trying the rest.
  for (const ControlSocket& socket : sockets) {
    std::unique_ptr<PipeConnection> c = Connect(socket);
    if (!c) continue;
    std::string request;
    Put<uint32_t>(request, kOpSend);
    Put<uint64_t>(request, r.window);
    Put<uint32_t>(request, r.message);
    Put<uint64_t>(request, r.wparam);
    Put<int64_t>(request, r.lparam);
    if (!c->WriteAll(request.data(), request.size(), Until(deadline))) return SendOutcome::kFailed;
    Reader in(*c, Until(deadline));
    uint32_t outcome = 0;
    if (!in.Get(&outcome)) return SendOutcome::kFailed;
    switch (outcome) {
      case kReplyHandled: return SendOutcome::kHandled;
      case kReplyNotHandled: return SendOutcome::kNotHandled;
      case kReplyNoSuchWindow: return SendOutcome::kNoSuchWindow;
      default: return SendOutcome::kFailed;
    }
  }
  return SendOutcome::kFailed;
}

// A name for this process's socket that no one can have taken before it.
std::optional<std::string> NewSocketPath() {
  uint64_t tag = 0;
  // A short or failed getrandom gives no name, and Start then reports kPipeErrorGenFailure.
  if (getrandom(&tag, sizeof(tag), 0) != static_cast<ssize_t>(sizeof(tag))) return std::nullopt;
  char name[48];
  // The name is the decimal pid, a dash and 16 lowercase hex digits, so it passes PidOfName and
  // maps back to this pid.
  std::snprintf(name, sizeof(name), "%u-%016llx", static_cast<unsigned>(getpid()),
                static_cast<unsigned long long>(tag));
  return WindowSocketFolder() + "/" + name;
}

// Removes this user's sockets whose process has gone.
void RemoveStaleSockets() {
  const uint32_t me = static_cast<uint32_t>(geteuid());
  for (const ControlSocket& socket : FindControlSockets()) {
    if (socket.owner_uid != me) continue;
    int error = kPipeErrorNone;
    // Only a socket whose open reports kPipeErrorFileNotFound is unlinked. Any other failure, or a
    // successful open, keeps it.
    if (!OpenSocketAt(socket.path, &error, {0}) && error == kPipeErrorFileNotFound)
      unlink(socket.path.c_str());
  }
}

}  // namespace

std::string WindowSocketFolder() { return UnderRoot("run/zarn/windows"); }

// Held by both the server object and its thread through shared_ptr, so the thread's state stays
// alive until the thread itself has ended.
struct WindowMessageServer::Shared {
  Deliver deliver;
  std::unique_ptr<PipeListener> listener;
  std::atomic<bool> stop{false};
  ThreadWake wake;
  mutable std::mutex lock;
  std::map<WindowHandle, TopLevelWindow> windows;  // guarded by lock
  uint32_t next_number = 1;                        // guarded by lock

  bool Stopping() const { return stop.load(); }
  void Serve(PipeConnection& client);
};

// Handles one request per connection and then returns, and the caller drops the connection. An
// unknown op, a refused peer or a late request gets no reply at all.
void WindowMessageServer::Shared::Serve(PipeConnection& client) {
  // Only root and this process's own user may ask anything of its windows.
  const std::optional<PeerCredentials> peer = client.GetPeerCredentials();
  if (!peer || (peer->uid != 0 && peer->uid != static_cast<uint32_t>(geteuid()))) return;
  // The request must arrive within kRequestWaitMs of the accept, and destruction of the server
  // ends the wait early.
  Reader in(client, Until(RealClock().TickMs() + kRequestWaitMs, [this] { return Stopping(); }));
  uint32_t op = 0;
  if (!in.Get(&op)) return;
  std::string reply;
  if (op == kOpList) {
    std::vector<TopLevelWindow> list;
    {
      // The table is copied under the lock and encoded after it is released, so slow encoding
      // never blocks Register or SetTitle.
      std::lock_guard<std::mutex> guard(lock);
      for (const auto& [handle, window] : windows) list.push_back(window);
    }
    Put<uint32_t>(reply, static_cast<uint32_t>(list.size()));
    for (const TopLevelWindow& w : list) {
      Put<uint64_t>(reply, w.handle);
      PutText(reply, w.window_class);
      PutText(reply, w.title);
    }
  } else if (op == kOpSend) {
    uint64_t handle = 0, wparam = 0;
    uint32_t message = 0;
    int64_t lparam = 0;
    if (!in.Get(&handle) || !in.Get(&message) || !in.Get(&wparam) || !in.Get(&lparam)) return;
    bool known = false;
    {
      std::lock_guard<std::mutex> guard(lock);
      // The lock is released before deliver runs, so deliver may itself call Register, SetTitle or
      // Unregister on this server without deadlocking on the non-recursive mutex.
      known = windows.count(handle) != 0;
    }
    uint32_t outcome = kReplyNoSuchWindow;
    if (known) {
      outcome = deliver(handle, message, wparam, lparam, [this] { return Stopping(); })
                    ? kReplyHandled
                    : kReplyNotHandled;
    }
    Put<uint32_t>(reply, outcome);
  } else {
    return;
  }
  // The result of the write is not checked: a client that has gone simply misses its reply.
  client.WriteAll(reply.data(), reply.size(),
                  Until(RealClock().TickMs() + kReplyWaitMs, [this] { return Stopping(); }));
}

WindowMessageServer::WindowMessageServer(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)) {
  // The thread captures its own copy of shared_, so the Shared state outlives the server object
  // for as long as the thread runs.
  thread_ = std::thread([shared = shared_] {
    // The wake is registered for this thread, and the destructor signals it after setting stop.
    SetCurrentThreadWake(&shared->wake);
    while (!shared->Stopping()) {
      std::unique_ptr<PipeConnection> client =
          shared->listener->Accept([&shared] { return shared->Stopping(); });
      // Accept returns null when its stop test fires, and the loop then checks Stopping again
      // before waiting once more.
      if (client) shared->Serve(*client);
    }
    SetCurrentThreadWake(nullptr);
  });
}

std::unique_ptr<WindowMessageServer> WindowMessageServer::Start(Deliver deliver, int* error) {
  // One server a process: its windows' handles carry only the process id.
  for (const ControlSocket& socket : FindControlSockets(static_cast<uint32_t>(getpid()))) {
    if (Connect(socket)) {
      if (error) *error = kPipeErrorPipeBusy;
      return nullptr;
    }
  }
  RemoveStaleSockets();
  const std::optional<std::string> path = NewSocketPath();
  if (!path) {
    if (error) *error = kPipeErrorGenFailure;
    return nullptr;
  }
  auto shared = std::make_shared<Shared>();
  shared->deliver = std::move(deliver);
  shared->listener = PipeListener::CreateAt(*path, error, SocketFolder::kShared);
  // CreateAt has already set *error on failure.
  if (!shared->listener) return nullptr;
  return std::unique_ptr<WindowMessageServer>(new WindowMessageServer(std::move(shared)));
}

WindowMessageServer::~WindowMessageServer() {
  // Stop is set before the signal, and the thread is joined before the listener is released, so
  // the serving thread never touches a listener that is gone.
  shared_->stop.store(true);
  shared_->wake.Signal();
  if (thread_.joinable()) thread_.join();
  shared_->listener.reset();
}

WindowHandle WindowMessageServer::Register(const std::string& window_class,
                                           const std::string& title) {
  std::lock_guard<std::mutex> guard(shared_->lock);
  // Example: pid 4321's third registered window gets (4321 << 32) | 3. Numbers start at 1 and are
  // not reused by this server.
  const WindowHandle handle =
      (static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32) | shared_->next_number++;
  shared_->windows[handle] = TopLevelWindow{handle, window_class, title,
                                            static_cast<uint32_t>(geteuid())};
  return handle;
}

void WindowMessageServer::SetTitle(WindowHandle window, const std::string& title) {
  std::lock_guard<std::mutex> guard(shared_->lock);
  auto it = shared_->windows.find(window);
  if (it != shared_->windows.end()) it->second.title = title;
}

void WindowMessageServer::Unregister(WindowHandle window) {
  std::lock_guard<std::mutex> guard(shared_->lock);
  shared_->windows.erase(window);
}

std::vector<TopLevelWindow> WindowMessageServer::Windows() const {
  std::lock_guard<std::mutex> guard(shared_->lock);
  std::vector<TopLevelWindow> list;
  for (const auto& [handle, window] : shared_->windows) list.push_back(window);
  return list;
}

// All sockets share one deadline taken before any thread starts. Each thread fills only its own
// slot in found, so no lock is needed, and the lists are then joined in socket order.
std::vector<TopLevelWindow> ListTopLevelWindows(int64_t timeout_ms) {
  const std::vector<ControlSocket> sockets = FindControlSockets();
  const int64_t deadline = RealClock().TickMs() + timeout_ms;
  std::vector<std::vector<TopLevelWindow>> found(sockets.size());
  RunTogether(sockets.size(), [&](size_t i) { found[i] = ListWindowsOf(sockets[i], deadline); });
  std::vector<TopLevelWindow> all;
  for (std::vector<TopLevelWindow>& windows : found)
    for (TopLevelWindow& w : windows) all.push_back(std::move(w));
  return all;
}

SendOutcome SendWindowMessage(WindowHandle window, uint32_t message, uint64_t wparam,
                              int64_t lparam, int64_t timeout_ms) {
  // A one-request batch; the batch result always has exactly one element here.
  return SendWindowMessages({{window, message, wparam, lparam}}, timeout_ms).front();
}

std::vector<SendOutcome> SendWindowMessages(const std::vector<WindowMessageRequest>& requests,
                                            int64_t timeout_ms) {
  const int64_t deadline = RealClock().TickMs() + timeout_ms;
  // Requests are grouped by the pid in the handle's high 32 bits. Example: requests to pids 7, 9,
  // 7 give {7: [0, 2], 9: [1]}, so two threads run and pid 7's two messages go in order, each on a
  // fresh connection.
  std::map<uint32_t, std::vector<size_t>> by_process;  // pid -> request indexes, in order
  for (size_t i = 0; i < requests.size(); ++i)
    by_process[static_cast<uint32_t>(requests[i].window >> 32)].push_back(i);
  std::vector<std::pair<uint32_t, std::vector<size_t>>> processes(by_process.begin(),
                                                                  by_process.end());
  // Every outcome starts as kFailed. Each thread writes only the indexes of its own process, so
  // threads never write the same element.
  std::vector<SendOutcome> outcomes(requests.size(), SendOutcome::kFailed);
  RunTogether(processes.size(), [&](size_t p) {
    const std::vector<ControlSocket> sockets = FindControlSockets(processes[p].first);
    for (size_t i : processes[p].second) outcomes[i] = SendTo(sockets, requests[i], deadline);
  });
  return outcomes;
}

}  // namespace zarn::platform
