/*
 * Copies the caller's fields into a RestoreRequest and passes it to the sender, which is
 * AskForRestore unless a test gives another. Only the answer kTaken makes the call return true and
 * hand out the engine's restore id.
 */
#include "brivane_shell/restore_request_writer.h"

namespace zarn {

RestoreRequestWriter::RestoreRequestWriter() : sender_(AskForRestore) {}

bool RestoreRequestWriter::WriteRestoreRequest(const RestoreItemArray& items,
                                               const std::string& machine_id,
                                               const std::string& machine_alias,
                                               const std::string& encryption_key,
                                               int64_t* restore_id,
                                               RestoreRequestAnswer* answer) {
  RestoreRequest request;
  request.machine_id = machine_id;
  request.machine_alias = machine_alias;
  request.encryption_key = encryption_key;
  request.items = items;
  // Starts at 0 and reaches *restore_id only when the request was taken, so a refused request
  // leaves the caller's id as it was.
  int64_t id = 0;
  const RestoreRequestAnswer got = sender_(request, &id);
  // The answer is given back on every outcome, failure included, so the caller can tell a refusal
  // from a request that never reached the engine.
  if (answer) *answer = got;
  if (got != RestoreRequestAnswer::kTaken) return false;
  if (restore_id) *restore_id = id;
  return true;
}

}  // namespace zarn
