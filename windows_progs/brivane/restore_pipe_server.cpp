#include "brivane/restore_pipe_server.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "brivane/pipe_request_reader.h"
#include "core/log.h"
#include "core/pipe_io.h"
#include "core/result_codes.h"
#include "platform/named_pipe.h"

namespace zarn {

RestorePipeServer::RestorePipeServer(RestoreRequestIntake intake, PipeClientCheck admit,
                                     int64_t request_ms)
    : intake_(std::move(intake)),
      request_ms_(request_ms),
      pool_({kRestorePipeName, "writers", kMaxClients, kPerUserClients,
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
  auto bad = [&](const char* reason) {
    LogError("Bad restore request from user %u: %s", static_cast<unsigned>(peer->uid), reason);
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
