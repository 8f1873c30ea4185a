// The engine's side of a restore request, from the restore pipe to the restore job.
//
// AcceptRestoreRequest takes in a request that came on the restore pipe: its rows go into the
// StateDatabase (a restores row that also holds the requester's user id, and one restore_files
// row per file, in one transaction) and its record into the RestoreLedger, which only the engine
// can write. CheckTakenRequest is job control's check of a request taken from the rows
// (RestoreQueue::Next): it is carried out only when its record is there and the rows agree with
// it, and then as the user recorded. Rows written into the shared database by anyone else are
// never carried out, least of all as root.
//
// Any thread; each call opens its own connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/restore_request.h"
#include "platform/user_identity.h"

namespace zarn {

// RESULT_OK with *restore_id set once the rows and the record are committed (the rows become
// visible only with their record in place). With nothing written: JudgeRestoreRequest's refusal
// (restore_read_rights.h, which logs why: RESULT_RESTORE_REFUSED, or RESULT_RESTORE_UNRECORDED
// where no record says who could read a file) when the request would give its requester a file
// that user could not read; RESULT_RESTORE_REFUSED when the rows or the record cannot be written:
// "Failed to open state db for restores: <message>" or "Error requesting restore: <message>"
// (or the record's own line) is logged. The requester can cause these lines at will: they go
// through LogCounted, as CheckTakenRequest's.
int32_t AcceptRestoreRequest(const RestoreRequest& request, uint32_t requester_uid,
                             int64_t* restore_id);

enum class TakenRequestCheck {
  kCarryOut,  // *requester holds the user to restore as (nullopt: root)
  kRefuse,    // logged; the caller ends the request with RESULT_RESTORE_REFUSED
  kWait,      // the record cannot be read now (logged); the request may be tried again
};

// Logs "Refused restore request <id>: <reason>" for a request without a record ("it did not
// come through the restore pipe"), whose rows differ from its record ("its rows differ from what
// was asked"), that names a key file by anything but a plain name, or whose requester has no
// account any more; a refused request's record is dropped. A record found damaged is set aside
// (restore_ledger.h), so the requests it held are refused, never left waiting.
TakenRequestCheck CheckTakenRequest(int64_t restore_id, const RestoreItemArray& items,
                                    const std::string& machine_id,
                                    const std::string& encryption_key,
                                    std::optional<platform::UserIdentity>* requester);

}  // namespace zarn
