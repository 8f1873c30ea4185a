#include "brivane/command_pipe_server.h"

#include <utility>

#include "core/log.h"
#include "core/pipe_io.h"
#include "platform/clock.h"

namespace zarn {

namespace {
// The server thread sleeps until a listener took a writer (then it starts the next listener);
// this is only how often it looks round regardless, to reap finished listeners.
constexpr int64_t kCommandIdleWaitMs = 1000;
}  // namespace

void ActOnCommand(JobControl& jobs, const PipeMessageBase& message) {
  if (message.Kind() != PipeMessageKind::kGeneric) return;
  switch (message.FrameCode()) {
    case MSG_BACKUP_START:
      jobs.StartBackup();
      break;
    case MSG_BACKUP_STOP:
      jobs.StopBackup();
      break;
    case MSG_RESTORE_STOP:
      jobs.StopRestore();
      break;
    default:
      break;
  }
}

// One instance of the command pipe: waits for a writer and serves it.
class CommandPipeServer::Listener {
 public:
  explicit Listener(CommandPipeServer& server) : server_(server) {}
  bool Start() { return thread_.Start([this] { Run(); }); }
  bool Finished() const { return !thread_.IsRunning(); }
  void Stop() {
    thread_.RequestStop();
    thread_.Join();
  }

 private:
  void Run() {
    std::unique_ptr<platform::PipeConnection> writer = server_.writers_.Accept(
        *server_.listener_, server_.admit_, ThreadShouldStop, "ConnectNamedPipe failed: ");
    if (!writer) return;
    ++server_.connect_signals_;  // the server starts the next listener
    server_.thread_.Notify();
    std::unique_ptr<PipeMessageBase> message;
    while (ReadPipeMessage(writer.get(), &message)) {
      ActOnCommand(server_.jobs_, *message);
      DeletePipeMessage(std::move(message));
    }
    writer->Close();
    server_.writers_.Leave(writer.get());
  }

  CommandPipeServer& server_;
  WorkerThread thread_;
};

CommandPipeServer::CommandPipeServer(JobControl& jobs, PipeClientCheck admit)
    : jobs_(jobs),
      admit_(std::move(admit)),
      writers_(kCommandPipeName, "writers", kMaxWriters, PipeSeats::kPerUserBound, {},
               PipeSeats::kOwnPlacesBesideAStayingClient) {}

CommandPipeServer::~CommandPipeServer() { Stop(); }

bool CommandPipeServer::Start() { return thread_.Start([this] { Run(); }); }

void CommandPipeServer::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void CommandPipeServer::Run() {
  connect_signals_ = 1;  // the first pass starts a listener
  bool creation_failure_logged = false;
  int64_t next_creation_ms = 0;
  while (true) {
    std::erase_if(listeners_, [](const std::unique_ptr<Listener>& listener) {
      if (!listener->Finished()) return false;
      listener->Stop();
      return true;
    });
    if (ThreadShouldStop()) break;
    if (!listener_ && platform::CurrentClock().TickMs() >= next_creation_ms) {
      int error = platform::kPipeErrorNone;
      listener_ = platform::PipeListener::Create(kCommandPipeName, &error);
      if (!listener_) {
        if (!creation_failure_logged) LogError("Unable to create backup pipe: %d", error);
        creation_failure_logged = true;
        next_creation_ms = platform::CurrentClock().TickMs() + 5000;
      }
    }
    if (listener_ && connect_signals_ > 0) {
      --connect_signals_;
      auto listener = std::make_unique<Listener>(*this);
      if (listener->Start()) listeners_.push_back(std::move(listener));
    }
    if (ThreadShouldStop()) break;
    writers_.LookRound();
    SleepUntilNotified(kCommandIdleWaitMs);
  }
  for (auto& listener : listeners_) listener->Stop();
  listeners_.clear();
  listener_.reset();
}

}  // namespace zarn
