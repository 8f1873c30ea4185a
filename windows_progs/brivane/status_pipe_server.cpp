#include "brivane/status_pipe_server.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "core/pipe_io.h"
#include "platform/clock.h"

namespace zarn {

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

size_t StatusClientQueue::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return list_.size();
}

// One instance of the status pipe: waits for a reader, then writes its queue to it.
class StatusPipeServer::Client {
 public:
  explicit Client(StatusPipeServer& server) : server_(server) {}
  bool Start() { return thread_.Start([this] { Run(); }); }
  bool Finished() const { return !thread_.IsRunning(); }
  void Stop() {
    thread_.RequestStop();
    thread_.Join();
  }
  bool connected() const { return connected_; }
  void set_connected() { connected_ = true; }
  StatusClientQueue& queue() { return queue_; }

 private:
  void Run() {
    std::unique_ptr<platform::PipeConnection> reader =
        AcceptAdmittedClient(*server_.listener_, server_.admit_, kStatusPipeName, ThreadShouldStop,
                             "Unable to connect status pipe: ");
    if (!reader) return;
    ++server_.connect_signals_;  // the server starts the next client
    server_.Attach(*this);
    while (true) {
      // Once stopping, what is queued still goes out (the last job's end notice among it); a
      // write that would wait on a reader who does not read ends at once then.
      const bool stopping = ThreadShouldStop();
      std::unique_ptr<PipeMessageBase> message = queue_.Pop();
      if (!message) {
        if (stopping) break;
        SleepUnlessStopped(10);
        continue;
      }
      if (!WritePipeMessage(reader.get(), message)) break;  // the reader has gone
    }
    reader->Close();
  }

  StatusPipeServer& server_;
  StatusClientQueue queue_;
  std::atomic<bool> connected_{false};
  WorkerThread thread_;
};

StatusPipeServer::StatusPipeServer(PipeClientCheck admit) : admit_(std::move(admit)) {}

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
    std::unique_ptr<PipeMessageBase> message = queue_.Pop();  // folds the job state
    if (!message) break;
    for (const auto& client : clients_) {
      if (client->connected()) client->queue().Push(message->Clone());
    }
    DeletePipeMessage(std::move(message));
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
    SleepUnlessStopped(10);
  }
  // The jobs have ended before the server is stopped; their last notices go out with the rest.
  FanOut();
  for (auto& client : clients_) client->Stop();
  clients_.clear();
  listener_.reset();
}

}  // namespace zarn
