#!/usr/bin/env bash
# Connect floods against the engine's restore, status, command and login pipes and the filter
# device, with the real programs in a temporary system root: members of group zarn connect and
# close as fast as they can (one member from six processes, then four members from two each)
# while root and another member make their requests with the programs' own clients. Prints, per
# pipe and flood, how often the flood found the queue full and how long the slowest request of
# root and of the member took; fails when a request was not taken within its client's time
# (testing/service_check/connect_floods_check.h, check "connect_floods_all").
#
#   bench/connect_floods.sh [ROUNDS]     (as root: the members exist only in a private mount
#                                         namespace of the check)
#
# Each flood runs a second or two: it takes six of the machine's cores while it lasts.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" >&2
rounds=${1:-1}
echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for ((round = 1; round <= rounds; round++)); do
  [ "$rounds" -gt 1 ] && echo "Round $round"
  "$here/testing/service_check/run_service_check.sh" connect_floods_all
done
