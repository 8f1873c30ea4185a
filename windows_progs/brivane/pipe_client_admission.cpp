#include "brivane/pipe_client_admission.h"

#include <utility>

#include "core/log.h"
#include "platform/clock.h"

namespace zarn {

std::unique_ptr<platform::PipeConnection> AcceptAdmittedClient(
    platform::PipeListener& listener, const PipeClientCheck& admit, const std::string& pipe_name,
    const platform::PipeStopTest& stop, const char* accept_error_prefix) {
  bool error_logged = false;
  while (!(stop && stop())) {
    int error = platform::kPipeErrorNone;
    std::unique_ptr<platform::PipeConnection> client = listener.Accept(stop, -1, &error);
    if (!client) {
      if (error == platform::kPipeErrorCancelled) break;
      if (!error_logged) {
        LogError("%s%d", accept_error_prefix, error);
        error_logged = true;
      }
      platform::CurrentClock().SleepMs(100);
      continue;
    }
    if (admit && admit(*client)) return client;
    auto credentials = client->GetPeerCredentials();
    LogWarning("Refused client of %s (user %ld)", pipe_name.c_str(),
               credentials ? static_cast<long>(credentials->uid) : -1L);
    client->Close();
  }
  return nullptr;
}

namespace {
constexpr int64_t kRefusalLogIntervalMs = 60000;
}  // namespace

PipeClientLimit::PipeClientLimit(std::string pipe_name, std::string clients, int bound)
    : pipe_name_(std::move(pipe_name)), clients_(std::move(clients)), bound_(bound) {}

std::unique_ptr<platform::PipeConnection> PipeClientLimit::Accept(
    platform::PipeListener& listener, const PipeClientCheck& admit,
    const platform::PipeStopTest& stop, const char* accept_error_prefix) {
  while (true) {
    std::unique_ptr<platform::PipeConnection> client =
        AcceptAdmittedClient(listener, admit, pipe_name_, stop, accept_error_prefix);
    if (!client) return nullptr;
    if (++connected_ <= bound_) return client;
    --connected_;
    LogRefusal();  // before the close, so that whoever sees the close finds the line written
    client->Close();
  }
}

void PipeClientLimit::LogRefusal() {
  const int64_t now = platform::CurrentClock().TickMs();
  std::lock_guard<std::mutex> guard(refusal_lock_);
  ++refused_;
  if (refusal_logged_ms_ >= 0 && now - refusal_logged_ms_ < kRefusalLogIntervalMs) return;
  LogWarning("Refused %d %s of %s: %d are connected", refused_, clients_.c_str(),
             pipe_name_.c_str(), bound_);
  refusal_logged_ms_ = now;
  refused_ = 0;
}

}  // namespace zarn
