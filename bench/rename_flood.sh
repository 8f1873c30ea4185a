#!/usr/bin/env bash
# A member's rename flood under a path too long for a raw-log line, with the real programs in a
# temporary root (testing/service_check/run_service_check.sh rename_flood, as root in a private
# mount namespace): a member of group zarn makes a file below folders of 4,060 bytes in a watched
# folder and renames it back and forth for a minute. Reports how much root's logs grew (the
# engine's zarn.log, the output of the engine and of the filter daemon, which a service writes to
# the journal) and the next backup's time beside one before the flood, for 220 files.
#
#   bench/rename_flood.sh [SECONDS]      (default 60)
# Goals: under 1 MB of logs in all, and the next backup at most 5 s slower. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export ZARN_BUILD_DIR=${ZARN_BUILD_DIR:-$here/build}
export ZARN_FLOOD_SECONDS=${1:-60}
export ZARN_CHECK_TIMEOUT=${ZARN_CHECK_TIMEOUT:-120}
outputs=$(mktemp -d)
trap 'rm -rf "$outputs"' EXIT
export SANDBOX_OUTPUT_DIR=$outputs
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
status=0
"$here/testing/service_check/run_service_check.sh" rename_flood || status=$?
for f in "$outputs"/*.out; do
  [ -f "$f" ] && echo "  $(basename "$f"): $(wc -c <"$f") bytes, $(wc -l <"$f") lines in all"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit "$status"
