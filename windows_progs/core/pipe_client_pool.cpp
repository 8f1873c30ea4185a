#include "core/pipe_client_pool.h"

#include <memory>
#include <optional>
#include <utility>

#include "core/log.h"

namespace zarn {

namespace {
constexpr int64_t kCreateRetryMs = 5000;
// How often the pool's thread looks round (waiting clients whose time is up, refusal counts
// that are due, finished threads) while no client comes.
constexpr int64_t kLookRoundMs = 1000;
}  // namespace

// One thread serving a client, then each waiting client that the leaving one's place goes to.
class PipeClientPool::Client {
 public:
  Client(PipeClientPool& pool, std::unique_ptr<platform::PipeConnection> connection)
      : pool_(pool), connection_(std::move(connection)) {}
  bool Start() { return thread_.Start([this] { Run(); }); }
  bool Finished() const { return !thread_.IsRunning(); }
  void Stop() {
    thread_.RequestStop();
    thread_.Join();
  }
  // The connection, when the thread never ran.
  std::unique_ptr<platform::PipeConnection> TakeConnection() { return std::move(connection_); }

 private:
  void Run() {
    while (connection_) {
      // However serving ended (answered, refused, a bad frame the reader closed, the client's
      // time up, the client gone, a stop), the place is given back.
      if (!ThreadShouldStop()) {
        if (std::optional<platform::PeerCredentials> peer = connection_->GetPeerCredentials()) {
          std::optional<ScopedCountedLog> counted;
          if (peer->uid != 0) counted.emplace(pool_.counted_log_, peer->uid);
          pool_.serve_(*connection_, *peer);
        }
      }
      connection_->Close();
      connection_ = pool_.limit_.Leave(connection_.get());
    }
  }

  PipeClientPool& pool_;
  std::unique_ptr<platform::PipeConnection> connection_;
  WorkerThread thread_;
};

PipeClientPool::PipeClientPool(Settings settings, PipeClientCheck admit, Serve serve)
    : settings_(std::move(settings)),
      admit_(std::move(admit)),
      serve_(std::move(serve)),
      limit_(settings_.pipe_name, settings_.clients, settings_.bound, settings_.per_user_bound,
             settings_.waiting, settings_.own_places) {}

PipeClientPool::~PipeClientPool() { Stop(); }

bool PipeClientPool::Start(std::unique_ptr<platform::PipeListener> listener) {
  // A std::function must be copyable: the listener goes in through a shared holder.
  auto given = std::make_shared<std::unique_ptr<platform::PipeListener>>(std::move(listener));
  return thread_.Start([this, given] { Run(std::move(*given)); });
}

void PipeClientPool::Stop() {
  thread_.RequestStop();
  thread_.Join();
  limit_.CloseWaiting();
  std::vector<std::unique_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> hold(clients_lock_);
    clients.swap(clients_);
  }
  for (auto& client : clients) client->Stop();
  counted_log_.WriteDue(true);
}

void PipeClientPool::Take(std::unique_ptr<platform::PipeConnection> client) {
  if (std::unique_ptr<platform::PipeConnection> seated = limit_.Seat(std::move(client)))
    StartClient(std::move(seated));
}

void PipeClientPool::StartClient(std::unique_ptr<platform::PipeConnection> connection) {
  std::lock_guard<std::mutex> hold(clients_lock_);
  ReapClients();
  while (connection) {
    auto client = std::make_unique<Client>(*this, std::move(connection));
    if (client->Start()) {
      clients_.push_back(std::move(client));
      return;
    }
    // No thread for it: it goes, and the place with it to whoever waits.
    connection = client->TakeConnection();
    connection->Close();
    connection = limit_.Leave(connection.get());
  }
}

void PipeClientPool::ReapClients() {
  std::erase_if(clients_, [](const std::unique_ptr<Client>& client) {
    if (!client->Finished()) return false;
    client->Stop();
    return true;
  });
}

void PipeClientPool::Run(std::unique_ptr<platform::PipeListener> listener) {
  PipeAcceptor acceptor(settings_.pipe_name, admit_, settings_.accept_error_prefix,
                        counted_log_);
  bool creation_failure_logged = false;
  while (!ThreadShouldStop()) {
    {
      std::lock_guard<std::mutex> hold(clients_lock_);
      ReapClients();
    }
    limit_.LookRound();
    counted_log_.WriteDue();
    if (!listener) {
      int error = platform::kPipeErrorNone;
      listener = platform::PipeListener::Create(settings_.pipe_name, &error);
      if (!listener) {
        if (!creation_failure_logged && settings_.create_error_prefix)
          LogError("%s%d", settings_.create_error_prefix, error);
        creation_failure_logged = true;
        SleepUnlessStopped(kCreateRetryMs);
        continue;
      }
    }
    acceptor.TakeWaiting(*listener, ThreadShouldStop, kLookRoundMs,
                         [this](std::unique_ptr<platform::PipeConnection> client) {
                           Take(std::move(client));
                         });
  }
}

}  // namespace zarn
