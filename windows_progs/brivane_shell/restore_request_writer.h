// Hands a restore to the engine. The request goes over the engine's restore pipe
// (SendRestoreRequest), which records who asked from the connection itself: the engine writes the
// restores row and its restore_files rows (the same columns, in item order, in one transaction)
// and restores as that user, so a request can never make it write where its user could not.
// The shared database itself is not written from here. Any thread but the GUI thread: it waits
// for the engine's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/restore_request.h"
#include "core/restore_request_client.h"

namespace zarn {

class RestoreRequestWriter {
 public:
  using Sender = std::function<RestoreRequestAnswer(const RestoreRequest& request, int64_t* restore_id)>;
  // Sends with AskForRestore.
  RestoreRequestWriter();
  explicit RestoreRequestWriter(Sender sender) : sender_(std::move(sender)) {}

  // True once the engine has taken the request in (its rows committed): *restore_id (when given)
  // is then its id. False when it could not be handed over or was refused (logged by the
  // sender: "Unable to open restore pipe: %d", "Error requesting restore: %s"); *answer (when
  // given) tells which. An empty item list is still a request.
  bool WriteRestoreRequest(const RestoreItemArray& items, const std::string& machine_id,
                           const std::string& machine_alias, const std::string& encryption_key,
                           int64_t* restore_id = nullptr, RestoreRequestAnswer* answer = nullptr);

 private:
  Sender sender_;
};

}  // namespace zarn
