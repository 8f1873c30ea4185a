#!/usr/bin/env bash
# The backup-and-restore story with the real programs, in a temporary system root: the reference
# server, zarninstall, the filter daemon zarnfilter, the engine (zarnsvc /f) and the driver
# zarn_demo. Everything started here is stopped, and the root removed, whatever happens.
# Binaries come from $ZARN_BUILD_DIR (default build/). Exit status 0 only when the restored
# files equal the first version.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZARN_BUILD_DIR:-$here/build}

ZARN_ROOT=$(mktemp -d)
export ZARN_ROOT
# The system's temporary folder is black-listed from backups; keep it inside the root so that
# the sample tree, which is also there, is not.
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

# The server's account, made up for this run; it travels in files and pipes, never in arguments.
user=demo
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
echo "Reference server: data port $(port data), web port $(port web), update port $(port update)"

"$build/windows_progs/install/zarninstall" --ca-bundle "$server/certs/ca.pem" \
  --data-server "localhost:$(port data)" --web-server "localhost:$(port web)" \
  --update-host "localhost:$(port update)"
echo "Installed in the temporary root $ZARN_ROOT"

"$build/windows_progs/zarnfilter/zarnfilter" &
pids+=($!)
wait_for "$ZARN_ROOT/run/zarn/device/ZarnFilter" "The filter daemon"

"$build/windows_progs/brivane/zarnsvc" /f &
pids+=($!)
echo "Filter daemon and engine started"
echo

status=0
echo "$password" | "$build/testing/demo/zarn_demo" --user "$user" \
  --sample "$ZARN_ROOT/home/demo/sample" --restore-to "$ZARN_ROOT/home/demo/restored" \
  --timeout "${ZARN_DEMO_TIMEOUT:-60}" || status=$?

if [ "$status" -ne 0 ]; then
  log=$ZARN_ROOT/var/lib/zarn/data/zarn.log
  if [ -f "$log" ]; then
    echo
    echo "Last lines of the engine's log:"
    tail -n 25 "$log"
  fi
fi
exit "$status"
