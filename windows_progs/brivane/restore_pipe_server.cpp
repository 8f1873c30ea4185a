#include "brivane/restore_pipe_server.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/pipe_io.h"
#include "core/result_codes.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/named_pipe.h"

namespace zarn {
namespace {

// Reads the next frame, waiting at most kRestoreRequestIdleMs for it.
bool ReadFrame(platform::PipeConnection& client, std::unique_ptr<PipeMessageBase>* message) {
  platform::Clock& clock = platform::CurrentClock();
  const int64_t deadline = clock.TickMs() + kRestoreRequestIdleMs;
  return ReadPipeMessage(&client, message,
                         [&] { return ThreadShouldStop() || clock.TickMs() >= deadline; });
}

// The first text holding a control character, or null. A request's texts are paths, a machine
// id and a key name that travel on in lines: a NUL would cut a path short where it is used, a
// line end would add lines to the server's command.
const std::string* TextWithControl(std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts) {
    for (char c : *text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return text;
    }
  }
  return nullptr;
}

}  // namespace

RestorePipeServer::RestorePipeServer(RestoreRequestIntake intake, PipeClientCheck admit)
    : intake_(std::move(intake)), admit_(std::move(admit)) {}

RestorePipeServer::~RestorePipeServer() { Stop(); }

bool RestorePipeServer::Start() { return thread_.Start([this] { Run(); }); }

void RestorePipeServer::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void RestorePipeServer::Run() {
  std::unique_ptr<platform::PipeListener> listener;
  while (!ThreadShouldStop()) {
    if (!listener) {
      int error = platform::kPipeErrorNone;
      listener = platform::PipeListener::Create(kRestorePipeName, &error);
      if (!listener) {
        LogError("Unable to create restore pipe: %d", error);
        SleepUnlessStopped(5000);
        continue;
      }
    }
    std::unique_ptr<platform::PipeConnection> client = AcceptAdmittedClient(
        *listener, admit_, kRestorePipeName, ThreadShouldStop, "ConnectNamedPipe failed: ");
    if (!client) continue;
    ServeClient(*client);
    client->Close();
  }
}

void RestorePipeServer::ServeClient(platform::PipeConnection& client) {
  const std::optional<platform::PeerCredentials> peer = client.GetPeerCredentials();
  if (!peer) return;  // no identity, no request
  auto bad = [&](const std::string& reason) {
    LogError("Bad restore request from user %u: %s", static_cast<unsigned>(peer->uid),
             reason.c_str());
  };
  auto control = [&](const std::string& text) {
    bad("a text holds a control character: " + platform::PrintableName(text));
  };

  std::unique_ptr<PipeMessageBase> message;
  if (!ReadFrame(client, &message)) return;  // gone before asking anything
  if (message->Kind() != PipeMessageKind::kRestoreRequest) return bad("it does not begin with a request");
  auto& head = static_cast<RestoreRequestPipeMessage&>(*message);
  if (head.item_count > kMaxRestoreRequestItems) return bad("too many files");
  if (const std::string* text =
          TextWithControl({&head.machine_id, &head.machine_alias, &head.encryption_key})) {
    return control(*text);
  }
  RestoreRequest request;
  request.machine_id = std::move(head.machine_id);
  request.machine_alias = std::move(head.machine_alias);
  request.encryption_key = std::move(head.encryption_key);
  const size_t expected = head.item_count;
  // Room as the files come, not as announced: an announcement costs the client nothing.
  request.items.reserve(std::min<size_t>(expected, 4096));
  uint64_t bytes = 0;
  while (request.items.size() < expected) {
    if (!ReadFrame(client, &message)) return bad("it ended before all its files came");
    if (message->Kind() != PipeMessageKind::kRestoreItems) return bad("a message that is no file list");
    auto& part = static_cast<RestoreItemsPipeMessage&>(*message);
    if (part.items.size() > expected - request.items.size()) return bad("more files than announced");
    for (RestoreItem& item : part.items) {
      if (const std::string* text =
              TextWithControl({&item.GetManifestPath(), &item.GetTargetPath()})) {
        return control(*text);
      }
      bytes += RestoreItemsPipeMessage::ItemSize(item);
      request.items.push_back(std::move(item));
    }
    if (bytes > kMaxRestoreRequestBytes) return bad("too large");
  }

  int64_t restore_id = 0;
  const int32_t result = intake_(request, peer->uid, &restore_id);
  std::unique_ptr<PipeMessageBase> answer = std::make_unique<PipeMessage>(
      MSG_RESTORE_REQUEST_RESULT, result, result == RESULT_OK ? restore_id : 0, 0, std::string());
  WritePipeMessage(&client, answer);
}

}  // namespace zarn
