#!/usr/bin/env bash
# Whether one requester's long restore holds another's, through the running service: a member of
# group zarn asks for 6,000 copies of a 2 MiB file, and a few seconds later root asks for one
# small file; prints how long after its request root's restore started and ended, and how long
# the member's took (testing/service_check/restore_turns_check.h). Fails when root's did not start
# within 5 s. Runs the "restore_turns" check of run_service_check.sh: the real reference server,
# zarninstall, filter daemon and engine in a temporary root, the member made inside a private
# mount namespace (root needed; elsewhere it is skipped with 77).
#
#   bench/restore_turns_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" >&2
echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
ZARN_CHECK_TIMEOUT=${ZARN_CHECK_TIMEOUT:-900} \
  exec "$here/testing/service_check/run_service_check.sh" restore_turns
