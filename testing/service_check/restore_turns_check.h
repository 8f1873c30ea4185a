// The "restore_turns" measurement of zarn_service_check, run by bench/restore_turns_bench.sh (not
// by the test suite: what it measures is a time): whether one requester's long restore holds
// another's.
//
// Root backs up a 2 MiB file and a small one. A member of group zarn (--member) asks for 6,000
// copies of the 2 MiB file (each replacing the one before in a folder of the member's); once that
// request has run a few seconds, root asks for its small file. Prints how long after its request
// root's restore started and ended, and how long the member's took in all; fails when root's did
// not start within 5 s of its request, or either request did not end whole.
#pragma once

#include "service_check_support.h"

namespace zarn::service_check {

// The member's step, this program run as the member:
//   restore-turns PATH SIZE TIME TARGET COUNT   asks on the restore pipe for COUNT copies of
//                                               the version (Windows-form paths), each replacing
//                                               TARGET; prints the request's id
inline constexpr char kRestoreTurnsPart[] = "restore-turns";
int RestoreTurnsPart(int argc, char** argv);

int CheckRestoreTurns(const Options& o);

}  // namespace zarn::service_check
