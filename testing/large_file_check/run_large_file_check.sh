#!/usr/bin/env bash
# One file larger than 4 GiB end to end with the real programs, in a temporary system root: the
# reference server, zarninstall, the filter daemon zarnfilter, the engine (zarnsvc /f) and the
# driver zarn_large_file_check (see its header). A 5 GiB file of pseudo-random bytes is backed up,
# edited at 4 GiB + 123 and at 1 GiB - 5, appended to, truncated to 4 GiB + 1 and to 4 GiB - 1,
# with a backup after each change; then every version is restored and compared. Each step
# reports its time and the peak memory of the engine and of the server.
#
#   testing/large_file_check/run_large_file_check.sh [SIZE]     (bytes, default 5 GiB)
#
# Needs root (the memory peaks are started afresh per step) and four times the file's size free
# in the temporary folder ($TMPDIR, default /tmp): the file, the fragments the engine prepares,
# the server's store and one restored version at a time. It takes about half an hour, so it is
# not part of CTest. Binaries come from $ZARN_BUILD_DIR (default build/); everything started here
# is stopped, and the root removed, whatever happens. Exit status 0 only when every backup
# succeeded and every version came back identical.
set -euo pipefail
# shellcheck source=../demo/sandbox.sh
source "$(dirname "$0")/../demo/sandbox.sh"
driver=$build/testing/large_file_check/zarn_large_file_check
sandbox_require_programs "$driver"
[ "$(id -u)" -eq 0 ] || { echo "The large-file check needs root." >&2; exit 77; }
size=${1:-$((5 << 30))}
free=$(df --output=avail -B1 "${TMPDIR:-/tmp}" | tail -n 1)
if [ "$free" -lt $((4 * size)) ]; then
  echo "The check needs $((4 * size >> 30)) GiB free in ${TMPDIR:-/tmp}; $((free >> 30)) GiB are." >&2
  exit 77
fi

sandbox_begin
user=large
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sandbox_start_server "$user" "$password" -1 0
server_pid=${sandbox_pids[-1]}
sandbox_install >/dev/null
sandbox_start_filter
sandbox_start_engine /f
engine_pid=${sandbox_pids[-1]}
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"

status=0
# In the background, so that a signal reaches the traps at once and stops the driver too.
"$driver" --user "$user" --folder "$ZARN_ROOT/home/large/files" \
  --restore-to "$ZARN_ROOT/home/large/restored" --size "$size" \
  --engine-pid "$engine_pid" --server-pid "$server_pid" < <(echo "$password") &
sandbox_pids+=($!)
wait "${sandbox_pids[-1]}" || status=$?
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
