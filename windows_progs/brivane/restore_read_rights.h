// What a restore may give the user who asks for it. The engine reads every backed-up file of the
// machine; restoring one into a folder of the requester's own would hand that user a copy of a
// file the user could never read (another user's mail, a root-only key). So a request from
// anyone but root is taken in only when, for each file it asks for, the engine's record of that
// version (read_rights_record.h) says the requester could read it when it was backed up: the
// requester owned it, or every folder above let others through and its permission bits let the
// requester read it (read_rights.h). Whether the file is there now, or readable now, changes
// nothing. Where the server may give a version it holds no record of:
//   - a version backed up before the record began: given only when the requester owns the file
//     at its path now (reached without following a link a user could have placed) and the
//     folder holding it is not one that every account may write (where anyone could have put a
//     file under the name of one that is gone);
//   - any other (its record was pruned): refused.
// Files of another machine's backup have no record here to judge them by: only root may ask for
// them.
// Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/restore_request.h"

namespace zarn {

class ReadRightsRecord;

// Lines naming refused files, per request; the rest are counted in one more line.
inline constexpr size_t kMaxRefusedFileLines = 10;
// Permission bits of a restored file that the record says nothing of.
inline constexpr uint32_t kUnrecordedFileMode = 0600;

// True when every file of the request may go to the requester (always for root). False, with
// "Refused restore request from user <uid>: <reason>" logged: the user has no account, the
// request names another machine's backup, the record cannot be read, or the user could not
// read a file ("it could not read <manifest path> (13)", at most kMaxRefusedFileLines such
// lines, then "and <n> more files it could not read").
bool RequesterMayHaveFiles(const RestoreRequest& request, uint32_t requester_uid);

// The permission bits a restored version of this machine's backup gets: those recorded for it
// (only those that every version the server may give for path at `when` has, and no more than
// kUnrecordedFileMode where one of them has no record). kUnrecordedFileMode without a record,
// or when record is null or cannot be read.
uint32_t RestoredFileMode(ReadRightsRecord* record, const std::string& path, int64_t when);

}  // namespace zarn
