// The "bad_frames" measurement of zarn_service_check, run by bench/bad_frames_bench.sh (not by
// the test suite: it floods for seconds and then waits a minute): how much a member's flood of
// bad requests makes root's programs log.
//
// A member of group zarn (--member) sends bad requests for 10 s, one connection after another
// from one thread per target, each waiting for the server to close it: on the command and login
// pipes a frame longer than any message, on the restore pipe a message that is no request, on
// the filter device a request over its input cap. Prints how many went to each, how many lines
// the engine's log and the filter's output (--filter-output) gained during the flood, and how
// many a minute later; fails unless every bad request is in some line's count.
#pragma once

#include "service_check_support.h"

namespace zarn::service_check {

// The member's step, this program run as the member:
//   bad-frames SECONDS   floods the four targets at once for SECONDS; prints "<target> <n>" for
//                        each, n being the connections the server took; fails when the server
//                        left one open after its bad request
inline constexpr char kBadFramesPart[] = "bad-frames";
int BadFramesPart(int argc, char** argv);

int CheckBadFrames(const Options& o);

}  // namespace zarn::service_check
