/*
 * Runs a pipe's accept loop on the pool's thread and starts a Client for each seated connection.
 * Each Client runs serve_ on its own thread; when it ends or is destroyed, it closes its
 * connection and frees its place in limit_. Finished clients are reaped at the top of each loop
 * pass, and the rest are stopped and joined when the loop ends.
 */
#include "brivane/pipe_client_pool.h"

#include <utility>

#include "core/log.h"

namespace zarn {

namespace {
constexpr int64_t kCreateRetryMs = 5000;
}  // namespace

// One client on its own thread.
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
  // The client is closed and its place given back, also when its thread never ran.
  ~Client() { Leave(); }

 private:
  void Run() {
    // A client whose peer credentials cannot be read is closed without being served.
    if (std::optional<platform::PeerCredentials> peer = connection_->GetPeerCredentials())
      pool_.serve_(*connection_, *peer);
    Leave();
  }
  void Leave() {
    // Run's end and the destructor both call Leave. Only a call made while the connection is still
    // open closes it and frees its place.
    if (!connection_->IsOpen()) return;
    connection_->Close();
    pool_.limit_.Leave(connection_.get());
  }

  PipeClientPool& pool_;
  std::unique_ptr<platform::PipeConnection> connection_;
  WorkerThread thread_;
};

PipeClientPool::PipeClientPool(Settings settings, PipeClientCheck admit, Serve serve)
    : settings_(std::move(settings)),
      admit_(std::move(admit)),
      serve_(std::move(serve)),
      limit_(settings_.pipe_name, settings_.clients, settings_.bound, settings_.per_user_bound) {}

PipeClientPool::~PipeClientPool() { Stop(); }

bool PipeClientPool::Start() { return thread_.Start([this] { Run(); }); }

void PipeClientPool::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void PipeClientPool::Run() {
  std::unique_ptr<platform::PipeListener> listener;
  bool creation_failure_logged = false;
  while (!ThreadShouldStop()) {
    // Finished threads are joined and destroyed before the next accept, so clients_ does not grow
    // with ended clients.
    std::erase_if(clients_, [](const std::unique_ptr<Client>& client) {
      if (!client->Finished()) return false;
      client->Stop();
      return true;
    });
    // The listener is kept across passes. It is made again only after an attempt to make it has
    // failed.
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
    std::unique_ptr<platform::PipeConnection> connection =
        limit_.Accept(*listener, admit_, ThreadShouldStop, "ConnectNamedPipe failed: ");
    if (!connection) continue;
    auto client = std::make_unique<Client>(*this, std::move(connection));
    // A client whose thread fails to start is destroyed here, and ~Client then closes it and frees
    // its place.
    if (client->Start()) clients_.push_back(std::move(client));
  }
  for (auto& client : clients_) client->Stop();
  clients_.clear();
}

}  // namespace zarn
