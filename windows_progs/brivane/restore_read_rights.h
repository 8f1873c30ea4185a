// What a restore may give the user who asks for it. The engine reads every backed-up file of the
// machine; restoring one into a folder of the requester's own would hand that user a copy of a
// file the user could never read (another user's mail, a root-only key). So a request from
// anyone but root is taken in only when, for each file it asks for, the engine's record of that
// very version (read_rights_record.h: the row of its own backup time, no other) says the
// requester could read it when it was backed up: the requester owned it, or every folder above
// let every account through and its permission bits let the requester read it (read_rights.h).
// Whether the file is there now, or readable now, changes nothing. Where the server may give a
// version the record has no row of:
//   - a version backed up before the record began: given only when the requester owns the file
//     at its path now (reached without following a link a user could have placed), that file
//     was born before the record began and no later than the version was backed up (its birth
//     time; where the file system records none, its last change, which is never earlier), and
//     the folder holding it is not one that every account may write (where anyone could have
//     put a file under the name of one that is gone);
//   - any other (backed up since without a row: by a release that kept no record, or its row
//     pruned or lost): refused.
// And what the server then sends must be the version judged (JudgedContents): a member holds
// the account's password and may have removed versions on the server, which then sends an older
// one in their place. A row written before sizes were recorded gives nothing to check that by:
// its version is given only when every version the server may send in its place is one the
// requester may have too (every older row of the path, and below them nothing or a version from
// before the record that the rule above gives); else refused.
// Files of another machine's backup have no record here to judge them by: only root may ask for
// them.
// Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/restore_request.h"

namespace zarn {

class ReadRightsRecord;

// Lines naming refused files, per request; the rest are counted in one more line per reason.
inline constexpr size_t kMaxRefusedFileLines = 10;
// Permission bits of a restored file that the record says nothing of.
inline constexpr uint32_t kUnrecordedFileMode = 0600;

// RESULT_OK when every file of the request may go to the requester (always for root).
// Otherwise "Refused restore request from user <uid>: <reason>" is logged and the result is
//   RESULT_RESTORE_REFUSED     the user has no account, the request names another machine's
//                              backup, the record cannot be read, or the user could not read a
//                              file ("it could not read <manifest path> (13)");
//   RESULT_RESTORE_UNRECORDED  else, where no record judges a file: "<manifest path> was backed
//                              up before this machine recorded who could read each version (root
//                              can restore it)"; for a version backed up since without a row
//                              "<manifest path> was backed up without a record of who could read
//                              it (root can restore it)"; for a row of an earlier build that
//                              cannot be given "<manifest path> was recorded without the size and
//                              time that its restore is checked by (root can restore it)".
// At most kMaxRefusedFileLines files are named; the rest are counted ("and <n> more files it
// could not read", "and <n> more files only root may have"). The lines go through LogCounted
// (counted per user and kind on a thread that serves the requester): the lines of one request
// are one occurrence, of the kind of its first line.
int32_t JudgeRestoreRequest(const RestoreRequest& request, uint32_t requester_uid);

// A version as recorded: what the header of the server's reply for it must show.
struct JudgedContent {
  int64_t modified = 0;  // its modification time
  int64_t size = 0;      // its size as stored (enciphered, padding included)
};

// For a request of anyone but root, taken in by JudgeRestoreRequest: the contents the server
// may send for item that are a version it was judged by (the record's versions of the item's
// backup time, as Find gives them). nullopt when any may be placed: a version from before the
// record began, judged by the file its requester owns at its path, or a version recorded without
// a size, judged with every version the server may send in its place. Empty when none may
// (record null, unreadable, or no longer holding them).
std::optional<std::vector<JudgedContent>> JudgedContents(ReadRightsRecord* record,
                                                         const RestoreItem& item);

// The permission bits a restored version of this machine's backup gets: those recorded for it
// (only those that every version the server may give for path at `when` has, every older one
// too for a version recorded without a size, and no more than kUnrecordedFileMode where one of
// them has no record). kUnrecordedFileMode without a row of
// its own, or when record is null or cannot be read.
uint32_t RestoredFileMode(ReadRightsRecord* record, const std::string& path, int64_t when);

}  // namespace zarn
