// The "connect_floods" checks of zarn_service_check: no member's connect flood keeps root or
// another member out of the engine's pipes or the filter device.
//
// Members of group zarn (--flooder NAME, four of them) connect to one of them and close at once,
// as fast as they can, from several processes: one member from six, then four members from two
// each. Meanwhile root (this program) and another member (--member) make their requests there
// with the clients the programs use, each waiting for its place within its own time: a restore
// request (an empty one), a status reader's snapshot, a command (stop a backup: the engine's
// warning line counts it), a login request whose answer comes on the requester's config pipe,
// and the device's status. Every request is taken; the slowest of each is printed, with how
// often the flood found the queue full.
//   connect_floods      the restore pipe (quick enough for every test run)
//   connect_floods_all  the restore, status, command and login pipes and the filter device
//                       (bench/connect_floods.sh)
#pragma once

#include "service_check_support.h"

namespace zarn::service_check {

// The members' own steps, this program run as the member:
//   connect-floods flood TARGET PROCESSES   connects to TARGET and closes at once from as many
//                                           processes until its input closes ("ready" once they
//                                           run); prints "connects N full M"
//   connect-floods ask TARGET COUNT         makes COUNT requests on TARGET one after another;
//                                           prints "taken SECONDS" or "failed SECONDS WHY" each
// TARGET: restore, status, command, login or device.
inline constexpr char kConnectFloodsPart[] = "connect-floods";
int ConnectFloodsPart(int argc, char** argv);

int CheckConnectFloods(const Options& o);
int CheckConnectFloodsEverywhere(const Options& o);

}  // namespace zarn::service_check
