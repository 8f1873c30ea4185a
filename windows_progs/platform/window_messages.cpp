#include "platform/window_messages.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/named_pipe.h"
#include "platform/system_root.h"
#include "platform/thread_wake.h"

namespace zarn::platform {
namespace {

constexpr uint32_t kOpList = 1;
constexpr uint32_t kOpSend = 2;
constexpr uint32_t kReplyNoSuchWindow = 0;
constexpr uint32_t kReplyNotHandled = 1;
constexpr uint32_t kReplyHandled = 2;
constexpr uint32_t kMaxWindows = 256;
constexpr uint32_t kMaxText = 4096;
constexpr int64_t kRequestTimeoutMs = 2000;

template <typename T>
void Put(std::string& out, T value) {
  unsigned char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(static_cast<uint64_t>(value) >> (8 * i));
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

void PutText(std::string& out, const std::string& text) {
  const std::string cut = text.substr(0, kMaxText);
  Put<uint32_t>(out, static_cast<uint32_t>(cut.size()));
  out += cut;
}

// Reads with an overall deadline so that a silent peer cannot hold the caller.
class Reader {
 public:
  Reader(PipeConnection& connection, int64_t deadline_ms, std::function<bool()> stop = {})
      : connection_(connection), deadline_ms_(deadline_ms), stop_(std::move(stop)) {}
  template <typename T>
  bool Get(T* value) {
    unsigned char bytes[sizeof(T)];
    if (!Read(bytes, sizeof(T))) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    *value = static_cast<T>(v);
    return true;
  }
  bool GetText(std::string* text) {
    uint32_t size = 0;
    if (!Get(&size) || size > kMaxText) return false;
    text->assign(size, '\0');
    return size == 0 || Read(text->data(), size);
  }

 private:
  bool Read(void* data, size_t size) {
    return connection_.ReadExact(data, size, [this] {
      return RealClock().TickMs() > deadline_ms_ || (stop_ && stop_());
    });
  }
  PipeConnection& connection_;
  int64_t deadline_ms_;
  std::function<bool()> stop_;
};

std::string SocketPathOf(uint32_t pid) { return WindowSocketFolder() + "/" + std::to_string(pid); }

}  // namespace

std::string WindowSocketFolder() { return UnderRoot("run/zarn/windows"); }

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

void WindowMessageServer::Shared::Serve(PipeConnection& client) {
  std::optional<PeerCredentials> peer = client.GetPeerCredentials();
  if (!peer) return;
  const int64_t deadline = RealClock().TickMs() + kRequestTimeoutMs;
  Reader in(client, deadline, [this] { return Stopping(); });
  uint32_t op = 0;
  if (!in.Get(&op)) return;
  std::string reply;
  if (op == kOpList) {
    std::vector<TopLevelWindow> list;
    {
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
    // Only root and this process's own user may act on its windows.
    if (peer->uid != 0 && peer->uid != static_cast<uint32_t>(geteuid())) return;
    bool known = false;
    {
      std::lock_guard<std::mutex> guard(lock);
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
  client.WriteAll(reply.data(), reply.size(), [this] { return Stopping(); });
}

WindowMessageServer::WindowMessageServer(std::shared_ptr<Shared> shared)
    : shared_(std::move(shared)) {
  thread_ = std::thread([shared = shared_] {
    SetCurrentThreadWake(&shared->wake);
    while (!shared->Stopping()) {
      std::unique_ptr<PipeConnection> client =
          shared->listener->Accept([&shared] { return shared->Stopping(); });
      if (client) shared->Serve(*client);
    }
    SetCurrentThreadWake(nullptr);
  });
}

std::unique_ptr<WindowMessageServer> WindowMessageServer::Start(Deliver deliver, int* error) {
  auto shared = std::make_shared<Shared>();
  shared->deliver = std::move(deliver);
  shared->listener = PipeListener::CreateAt(SocketPathOf(static_cast<uint32_t>(getpid())), error);
  if (!shared->listener) return nullptr;
  return std::unique_ptr<WindowMessageServer>(new WindowMessageServer(std::move(shared)));
}

WindowMessageServer::~WindowMessageServer() {
  shared_->stop.store(true);
  shared_->wake.Signal();
  if (thread_.joinable()) thread_.join();
  shared_->listener.reset();
}

WindowHandle WindowMessageServer::Register(const std::string& window_class,
                                           const std::string& title) {
  std::lock_guard<std::mutex> guard(shared_->lock);
  const WindowHandle handle =
      (static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32) | shared_->next_number++;
  shared_->windows[handle] = TopLevelWindow{handle, window_class, title};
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

std::vector<TopLevelWindow> ListTopLevelWindows() {
  std::vector<TopLevelWindow> all;
  std::vector<uint32_t> pids;
  if (DIR* dir = opendir(WindowSocketFolder().c_str())) {
    while (dirent* entry = readdir(dir)) {
      const char* name = entry->d_name;
      if (*name == '\0' || std::strspn(name, "0123456789") != std::strlen(name)) continue;
      pids.push_back(static_cast<uint32_t>(std::strtoul(name, nullptr, 10)));
    }
    closedir(dir);
  }
  for (uint32_t pid : pids) {
    std::unique_ptr<PipeConnection> c = OpenSocketAt(SocketPathOf(pid));
    if (!c) continue;
    const std::optional<PeerCredentials> owner = c->GetPeerCredentials();
    if (!owner) continue;
    std::string request;
    Put<uint32_t>(request, kOpList);
    const int64_t deadline = RealClock().TickMs() + kRequestTimeoutMs;
    if (!c->WriteAll(request.data(), request.size(),
                     [deadline] { return RealClock().TickMs() > deadline; }))
      continue;
    Reader in(*c, deadline);
    uint32_t count = 0;
    if (!in.Get(&count) || count > kMaxWindows) continue;
    for (uint32_t i = 0; i < count; ++i) {
      TopLevelWindow w;
      if (!in.Get(&w.handle) || !in.GetText(&w.window_class) || !in.GetText(&w.title)) break;
      // A process speaks only for its own windows.
      if (static_cast<uint32_t>(w.handle >> 32) != pid) continue;
      w.owner_uid = owner->uid;
      all.push_back(std::move(w));
    }
  }
  return all;
}

SendOutcome SendWindowMessage(WindowHandle window, uint32_t message, uint64_t wparam,
                              int64_t lparam, int64_t timeout_ms) {
  std::unique_ptr<PipeConnection> c = OpenSocketAt(SocketPathOf(static_cast<uint32_t>(window >> 32)));
  if (!c) return SendOutcome::kFailed;
  std::string request;
  Put<uint32_t>(request, kOpSend);
  Put<uint64_t>(request, window);
  Put<uint32_t>(request, message);
  Put<uint64_t>(request, wparam);
  Put<int64_t>(request, lparam);
  const int64_t deadline = RealClock().TickMs() + timeout_ms;
  if (!c->WriteAll(request.data(), request.size(),
                   [deadline] { return RealClock().TickMs() > deadline; }))
    return SendOutcome::kFailed;
  Reader in(*c, deadline);
  uint32_t outcome = 0;
  if (!in.Get(&outcome)) return SendOutcome::kFailed;
  switch (outcome) {
    case kReplyHandled: return SendOutcome::kHandled;
    case kReplyNotHandled: return SendOutcome::kNotHandled;
    case kReplyNoSuchWindow: return SendOutcome::kNoSuchWindow;
    default: return SendOutcome::kFailed;
  }
}

}  // namespace zarn::platform
