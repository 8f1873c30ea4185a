#include "brivane/status_pipe_server.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/pipe_io.h"
#include "platform/clock.h"

namespace zarn {

namespace {
// The server thread and the clients sleep until given something to do (a message, a reader,
// a reader leaving); this is only how often they look round regardless.
constexpr int64_t kStatusIdleWaitMs = 1000;
// A client without a wake-up of its own looks at its queue this often.
constexpr int64_t kStatusPollMs = 10;
}  // namespace

bool StatusClientQueue::IsJobNotice(const PipeMessageBase& message) {
  if (message.Kind() != PipeMessageKind::kGeneric) return true;  // snapshots, update offers
  switch (message.FrameCode()) {
    case MSG_BACKUP_START:
    case MSG_BACKUP_STOP:
    case MSG_RESTORE_START:
    case MSG_RESTORE_STOP:
      return true;
    default:
      return false;
  }
}

void StatusClientQueue::Push(std::unique_ptr<PipeMessageBase> message) {
  if (!message) return;
  std::unique_ptr<PipeMessageBase> dropped;
  std::lock_guard<std::mutex> guard(lock_);
  list_.push_back(std::move(message));
  if (list_.size() <= kLimit) return;
  auto victim = std::find_if(list_.begin(), list_.end(),
                             [](const auto& queued) { return !IsJobNotice(*queued); });
  if (victim == list_.end()) victim = list_.begin();
  dropped = std::move(*victim);
  list_.erase(victim);
}

std::unique_ptr<PipeMessageBase> StatusClientQueue::Pop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (list_.empty()) return nullptr;
  std::unique_ptr<PipeMessageBase> message = std::move(list_.front());
  list_.pop_front();
  return message;
}

std::vector<std::unique_ptr<PipeMessageBase>> StatusClientQueue::PopAll() {
  std::vector<std::unique_ptr<PipeMessageBase>> messages;
  std::lock_guard<std::mutex> guard(lock_);
  messages.reserve(list_.size());
  for (auto& message : list_) messages.push_back(std::move(message));
  list_.clear();
  return messages;
}

size_t StatusClientQueue::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return list_.size();
}

// One instance of the status pipe: waits for a reader, then writes its queue to it until the
// reader goes, which it notices at once (it watches the connection while it has nothing to
// write), so that leaving readers never pile up.
class StatusPipeServer::Client {
 public:
  explicit Client(StatusPipeServer& server) : server_(server) {}
  bool Start() { return thread_.Start([this] { Run(); }); }
  bool Finished() const { return !thread_.IsRunning(); }
  void Stop() {
    thread_.RequestStop();
    thread_.Join();
  }
  // Wakes the client to write what was queued for it.
  void Notify() { wake_.Set(); }
  bool connected() const { return connected_; }
  void set_connected() { connected_ = true; }
  StatusClientQueue& queue() { return queue_; }

 private:
  void Run() {
    std::unique_ptr<platform::PipeConnection> reader = AcceptReader();
    if (!reader) return;
    ++server_.connect_signals_;  // the server starts the next client
    server_.thread_.Notify();
    server_.Attach(*this);
    // Without a wake-up of its own the client looks at its queue every few milliseconds.
    const int64_t idle_wait_ms = wake_.Valid() ? kStatusIdleWaitMs : kStatusPollMs;
    while (true) {
      // Once stopping, what is queued still goes out (the last job's end notice among it); a
      // write that would wait on a reader who does not read ends at once then.
      const bool stopping = ThreadShouldStop();
      // All that is queued goes in one write: a busy run queues several messages per file.
      std::vector<std::unique_ptr<PipeMessageBase>> messages = queue_.PopAll();
      if (messages.empty()) {
        if (stopping) break;
        if (reader->WaitForPeer(idle_wait_ms, &wake_) && !DropWhatTheReaderSent(*reader)) break;
        wake_.Clear();
        continue;
      }
      if (!WritePipeMessages(reader.get(), messages)) break;  // the reader has gone
    }
    reader->Close();
    server_.readers_.Leave(reader.get());
    server_.thread_.Notify();  // reaped at once
  }

  // The next admitted reader while fewer than kMaxReaders are connected. Null when the client
  // is to stop.
  std::unique_ptr<platform::PipeConnection> AcceptReader() {
    return server_.readers_.Accept(*server_.listener_, server_.admit_, ThreadShouldStop,
                                   "Unable to connect status pipe: ");
  }

  // A reader only listens: whatever it sends is dropped. False when it has closed the pipe.
  static bool DropWhatTheReaderSent(platform::PipeConnection& reader) {
    size_t available = 0;
    if (!reader.PeekAvailable(&available)) return false;
    char sink[4096];
    return available == 0 || reader.ReadExact(sink, std::min(available, sizeof sink));
  }

  StatusPipeServer& server_;
  StatusClientQueue queue_;
  std::atomic<bool> connected_{false};
  platform::WakeEvent wake_;
  WorkerThread thread_;
};

StatusPipeServer::StatusPipeServer(PipeClientCheck admit)
    : admit_(std::move(admit)), readers_(kStatusPipeName, "readers", kMaxReaders, PipeSeats::kPerUserBound, {},
               PipeSeats::kOwnPlacesBesideAStayingClient) {
  queue_.SetPushNotice([this] { thread_.Notify(); });
}

StatusPipeServer::~StatusPipeServer() { Stop(); }

bool StatusPipeServer::Start() { return thread_.Start([this] { Run(); }); }

void StatusPipeServer::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void StatusPipeServer::Attach(Client& client) {
  std::lock_guard<std::mutex> guard(fan_out_lock_);
  client.set_connected();
  client.queue().Push(queue_.MakeStateMessage());
}

void StatusPipeServer::FanOut() {
  while (queue_.Front() != nullptr) {
    std::lock_guard<std::mutex> guard(fan_out_lock_);
    // Folds the job state; each client is woken once for all of them.
    std::vector<std::unique_ptr<PipeMessageBase>> messages = queue_.PopAll();
    for (const auto& client : clients_) {
      if (!client->connected()) continue;
      for (const auto& message : messages) client->queue().Push(message->Clone());
      client->Notify();
    }
    for (auto& message : messages) DeletePipeMessage(std::move(message));
  }
}

void StatusPipeServer::Run() {
  connect_signals_ = 1;  // the first pass starts a client
  bool creation_failure_logged = false;
  int64_t next_creation_ms = 0;
  while (true) {
    std::erase_if(clients_, [](const std::unique_ptr<Client>& client) {
      if (!client->Finished()) return false;
      client->Stop();
      return true;
    });
    if (ThreadShouldStop()) break;

    if (!listener_ && platform::CurrentClock().TickMs() >= next_creation_ms) {
      int error = platform::kPipeErrorNone;
      listener_ = platform::PipeListener::Create(kStatusPipeName, &error);
      if (!listener_) {
        // Without a listener nobody can read the status; try again now and then.
        if (!creation_failure_logged) LogError("Unable to create status pipe: %d", error);
        creation_failure_logged = true;
        next_creation_ms = platform::CurrentClock().TickMs() + 5000;
      }
    }
    if (listener_ && connect_signals_ > 0) {
      --connect_signals_;
      auto client = std::make_unique<Client>(*this);
      if (client->Start()) clients_.push_back(std::move(client));
    }
    if (ThreadShouldStop()) break;
    FanOut();
    readers_.LookRound();
    SleepUntilNotified(kStatusIdleWaitMs);
  }
  // The jobs have ended before the server is stopped; their last notices go out with the rest.
  FanOut();
  for (auto& client : clients_) client->Stop();
  clients_.clear();
  listener_.reset();
}

}  // namespace zarn
