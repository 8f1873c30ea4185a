// A user program's way to have files restored: the request goes to the engine over the restore
// pipe ("\\.\pipe\zarnrestore"), which takes note of who is asking from the connection itself
// and carries the restore out as that user (so it never writes where that user could not).
// Works for root and for members of group "zarn"; the engine refuses everyone else.
//
// One request per call and connection (the protocol is in brivane/restore_pipe_server.h). Any
// thread; blocks until the engine has answered (it may first wait for a place on the pipe, and
// for the state database, up to about a minute) or kRestoreAnswerWaitMs has passed. While others
// keep the pipe's queue of connecting clients full, it waits for its place in the queue up to
// kRestoreConnectWaitMs first (or until its thread is asked to stop).
#pragma once

#include <cstdint>

#include "core/restore_request.h"
#include "platform/named_pipe.h"

namespace zarn {

inline constexpr int64_t kRestoreAnswerWaitMs = 150000;
inline constexpr int64_t kRestoreConnectWaitMs = 30000;

// How a request fared.
enum class RestoreRequestAnswer {
  kTaken,     // the engine took it in
  kRefused,   // the engine answered no (RESULT_RESTORE_REFUSED): its user may not have a file it
              // asks for, or it could not be recorded
  kUnrecorded,  // the engine answered no (RESULT_RESTORE_UNRECORDED): no record says who could
                // read some of its files when they were backed up; root may have them
  kNoAnswer,  // it never reached the engine, or no answer came
};

// kTaken with *restore_id set when the engine took the request in (its rows are committed and it
// will be carried out within about 500 ms). kRefused or kUnrecorded, logged ("Error requesting
// restore: the engine refused it (<code>)"), when the engine answers no. kNoAnswer, logged, when the pipe is
// not served ("Unable to open restore pipe: <error>"), its server is not root, a file's paths are
// too long to send, the connection fails or no answer comes ("Error requesting restore:
// <reason>").
RestoreRequestAnswer AskForRestore(const RestoreRequest& request, int64_t* restore_id);

// AskForRestore on a connection to the engine that is open and checked already (a test may hand
// it one of its own making).
RestoreRequestAnswer AskForRestoreOn(platform::PipeConnection& engine,
                                     const RestoreRequest& request, int64_t* restore_id);

// AskForRestore's answer is kTaken.
bool SendRestoreRequest(const RestoreRequest& request, int64_t* restore_id);

}  // namespace zarn
