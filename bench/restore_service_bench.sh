#!/usr/bin/env bash
# Restore through the service and the idle service's processor use, with the real programs in
# a temporary system root set up as the demo does: the reference server, zarninstall, the filter
# daemon zarnfilter and the engine (zarnsvc /f); then bench/restore_service_bench (see there for
# what it measures). Everything started here is stopped, and the root removed, whatever happens.
#
#   bench/restore_service_bench.sh [--mib=N] [--idle-seconds=N] [benchmark flags]
#
# Binaries come from $ZARN_BUILD_DIR (default build/). The root lives under $ZARN_BENCH_TMP
# (default /tmp): 1 GiB needs about 6 GiB there (sample, stored fragments, restored copy).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$here/build}

ZARN_ROOT=$(mktemp -d "${ZARN_BENCH_TMP:-/tmp}/zarn-restore-bench.XXXXXX")
export ZARN_ROOT
# The system's temporary folder is black-listed from backups; keep it inside the root.
export TMPDIR=$ZARN_ROOT/tmp
mkdir -p "$TMPDIR"

pids=()
cleanup() {
  local status=$?
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$ZARN_ROOT"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # path, what
  for _ in $(seq 1 200); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  echo "$2 did not come up" >&2
  return 1
}

user=bench
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
server=$ZARN_ROOT/server
mkdir -p "$server"
(umask 077 && echo "$user:$password:-1:0" >"$server/accounts")

"$build/testing/reference_server/zarn_reference_server" --make-certs "$server/certs" \
  --data "$server/data" --accounts "$server/accounts" --ports-file "$server/ports" \
  --log "$server/requests.log" >/dev/null &
pids+=($!)
wait_for "$server/ports" "The reference server"
port() { awk -v k="$1" '$1 == k { n = split($2, a, ":"); print a[n] }' "$server/ports"; }

"$build/windows_progs/install/zarninstall" --ca-bundle "$server/certs/ca.pem" \
  --data-server "localhost:$(port data)" --web-server "localhost:$(port web)" \
  --update-host "localhost:$(port update)" >/dev/null

"$build/windows_progs/zarnfilter/zarnfilter" &
pids+=($!)
wait_for "$ZARN_ROOT/run/zarn/device/ZarnFilter" "The filter daemon"

"$build/windows_progs/brivane/zarnsvc" /f &
service=$!
pids+=($service)

echo "Machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
echo "$password" | "$build/bench/restore_service_bench" --user="$user" --service-pid="$service" \
  "$@" || status=$?
if [ "$status" -ne 0 ]; then
  log=$ZARN_ROOT/var/lib/zarn/data/zarn.log
  [ -f "$log" ] && tail -n 25 "$log"
fi
exit "$status"
