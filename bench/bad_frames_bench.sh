#!/usr/bin/env bash
# How much a member's flood of bad requests makes root's programs log, through the running
# service: a member of group zarn sends, for 10 s, frames longer than any message to the command
# and login pipes, a message that is no request to the restore pipe and requests over the input
# cap to the filter device, one connection after another; prints how many it sent, how many lines
# the engine's log and the filter's output gained meanwhile and a minute later, and fails unless
# every bad request is counted in some line (testing/service_check/bad_frames_check.h). Runs the
# "bad_frames" check of run_service_check.sh: the real reference server, zarninstall, filter
# daemon and engine in a temporary root, the member made inside a private mount namespace (root
# needed; elsewhere it is skipped with 77). About 90 s.
#
#   bench/bad_frames_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" >&2
echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
ZARN_CHECK_TIMEOUT=${ZARN_CHECK_TIMEOUT:-120} \
  exec "$here/testing/service_check/run_service_check.sh" bad_frames
