// What a restore may give the user who asks for it. The engine reads every backed-up file of the
// machine; restoring one into a folder of the requester's own would hand that user a copy of a
// file the user could never read (another user's mail, a root-only key). So a request from
// anyone but root is taken in only when the requester could read each file it asks for, at the
// file's path, at the time of asking (platform/user_read_access.h); a file that is gone counts
// when the requester could list the nearest folder above it that still exists. Files of another
// machine's backup have no path here to judge them by: only root may ask for them.
// Any thread that starts no thread while this runs.
#pragma once

#include <cstdint>

#include "core/restore_request.h"

namespace zarn {

// Lines naming refused files, per request; the rest are counted in one more line.
inline constexpr size_t kMaxRefusedFileLines = 10;

// True when every file of the request may go to the requester (always for root). False, with
// "Refused restore request from user <uid>: <reason>" logged: the user has no account, the
// request names another machine's backup, or the user could not read a file ("it could not
// read <manifest path> (<errno>)", at most kMaxRefusedFileLines such lines, then "and <n> more
// files it could not read").
bool RequesterMayHaveFiles(const RestoreRequest& request, uint32_t requester_uid);

}  // namespace zarn
