#!/usr/bin/env bash
# Restore through the service and the idle service's processor use, with the real programs in
# a temporary system root (testing/demo/sandbox.sh): the reference server, zarninstall, the
# filter daemon zarnfilter and the engine (zarnsvc /f); then bench/restore_service_bench (see
# there for what it measures). Everything started here is stopped, and the root removed,
# whatever happens.
#
#   bench/restore_service_bench.sh [--mib=N] [--idle-seconds=N] [benchmark flags]
#
# Binaries come from $ZARN_BUILD_DIR (default build/). The root lives under $ZARN_BENCH_TMP
# (default /tmp): 1 GiB needs about 6 GiB there (sample, stored fragments, restored copy).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" restore_service_bench >&2
# shellcheck source=../testing/demo/sandbox.sh
source "$here/testing/demo/sandbox.sh"
# sandbox_begin makes the root in $TMPDIR.
export TMPDIR=${ZARN_BENCH_TMP:-/tmp}
sandbox_begin

user=bench
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sandbox_start_server "$user" "$password" -1 0
sandbox_install >/dev/null
sandbox_start_filter
sandbox_start_engine /f
service=${sandbox_pids[-1]}

echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
echo "$password" | "$build/bench/restore_service_bench" --user="$user" --service-pid="$service" \
  "$@" || status=$?
[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
