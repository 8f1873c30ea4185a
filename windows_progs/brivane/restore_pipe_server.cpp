#include "brivane/restore_pipe_server.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "brivane/pipe_request_reader.h"
#include "core/counted_log.h"
#include "core/pipe_io.h"
#include "core/result_codes.h"
#include "platform/file_system.h"
#include "platform/named_pipe.h"

namespace zarn {

namespace {

// The first text holding a control character (U+0000 to U+001F), or null. A request's texts are
// paths, a machine id and a key name that travel on in lines: a NUL would cut a path short where
// it is used, a line end would add lines to the server's command. DEL is neither and stands for
// itself in a stored name, so a path holding it is taken like any other.
const std::string* TextWithControl(std::initializer_list<const std::string*> texts) {
  for (const std::string* text : texts) {
    for (char c : *text) {
      if (static_cast<unsigned char>(c) < 0x20) return text;
    }
  }
  return nullptr;
}

}  // namespace

RestorePipeServer::RestorePipeServer(RestoreRequestIntake intake, PipeClientCheck admit,
                                     int64_t request_ms)
    : intake_(std::move(intake)),
      request_ms_(request_ms),
      pool_({kRestorePipeName, "writers", kMaxClients, kPerUserClients,
             {kPerUserWaiting, kWaitingClients, kRestoreWaitMs},
             "Unable to create restore pipe: "},
            std::move(admit),
            [this](platform::PipeConnection& client, const platform::PeerCredentials&) {
              ServeClient(client);
            }) {}

RestorePipeServer::~RestorePipeServer() { Stop(); }

bool RestorePipeServer::Start() { return pool_.Start(); }

void RestorePipeServer::Stop() { pool_.Stop(); }

void RestorePipeServer::ServeClient(platform::PipeConnection& client) {
  const std::optional<platform::PeerCredentials> peer = client.GetPeerCredentials();
  if (!peer) return;  // no identity, no request
  // The reason is the kind of the line; what follows it (a refused text) is not.
  auto bad = [&](const char* reason, const std::string& what = std::string()) {
    LogCounted(LOG_ERROR, reason, "Bad restore request from user %u: %s%s",
               static_cast<unsigned>(peer->uid), reason, what.c_str());
  };
  auto control = [&](const std::string& text) {
    bad("a text holds a control character: ", platform::PrintableName(text));
  };

  // Every frame but the first brings at least one file: the files bound the frames.
  PipeRequestReader reader(client, {request_ms_, std::numeric_limits<int>::max()});
  using Outcome = PipeRequestReader::Outcome;
  std::unique_ptr<PipeMessageBase> message;
  Outcome outcome = reader.Next(&message);
  if (outcome == Outcome::kTooSlow) return bad(PipeRequestReader::Reason(outcome));
  if (outcome != Outcome::kMessage) return;  // gone before asking anything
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
    outcome = reader.Next(&message);
    if (outcome == Outcome::kTooSlow) return bad(PipeRequestReader::Reason(outcome));
    if (outcome != Outcome::kMessage) return bad("it ended before all its files came");
    if (message->Kind() != PipeMessageKind::kRestoreItems) return bad("a message that is no file list");
    auto& part = static_cast<RestoreItemsPipeMessage&>(*message);
    if (part.items.empty()) return bad("a file list without files");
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
  int32_t result = 0;
  {
    std::lock_guard<std::mutex> one_at_a_time(intake_lock_);
    result = intake_(request, peer->uid, &restore_id);
  }
  std::unique_ptr<PipeMessageBase> answer = std::make_unique<PipeMessage>(
      MSG_RESTORE_REQUEST_RESULT, result, result == RESULT_OK ? restore_id : 0, 0, std::string());
  WritePipeMessage(&client, answer);
}

}  // namespace zarn
