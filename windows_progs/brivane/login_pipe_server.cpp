#include "brivane/login_pipe_server.h"

#include <utility>

#include "core/pipe_io.h"
#include "platform/named_pipe.h"

namespace zarn {

LoginPipeServer::LoginPipeServer(std::function<void(const LoginPipeMessage&)> serve_login,
                                 PipeClientCheck admit)
    : serve_login_(std::move(serve_login)), admit_(std::move(admit)) {}

LoginPipeServer::~LoginPipeServer() { Stop(); }

bool LoginPipeServer::Start() { return thread_.Start([this] { Run(); }); }

void LoginPipeServer::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void LoginPipeServer::Run() {
  std::unique_ptr<platform::PipeListener> listener;
  while (!ThreadShouldStop()) {
    if (!listener) {
      listener = platform::PipeListener::Create(kLoginPipeName);
      if (!listener) {
        SleepUnlessStopped(5000);
        continue;
      }
    }
    std::unique_ptr<platform::PipeConnection> writer = AcceptAdmittedClient(
        *listener, admit_, kLoginPipeName, ThreadShouldStop, "ConnectNamedPipe failed: ");
    if (!writer) continue;
    std::unique_ptr<PipeMessageBase> message;
    while (ReadPipeMessage(writer.get(), &message)) {
      if (message->Kind() == PipeMessageKind::kLogin) {
        serve_login_(static_cast<const LoginPipeMessage&>(*message));
      }
      DeletePipeMessage(std::move(message));
    }
    writer->Close();
  }
}

}  // namespace zarn
