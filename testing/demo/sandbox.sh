# Sourced by the end-to-end scripts: the real programs in a temporary system root. Whatever
# happens, every process started here is stopped and the root removed when the script exits.
# Binaries come from $ZARN_BUILD_DIR (default build/).
#
#   sandbox_require_programs [PATH...]  exits (2) when a program it needs is not built
#   sandbox_begin                       fresh ZARN_ROOT (and TMPDIR inside it), the exit trap
#   sandbox_start_server USER PASSWORD QUOTA ENCRYPTION [SCRIPT]
#                                       the reference server with that one account (and the
#                                       failure script file SCRIPT, read again when it changes)
#   sandbox_install                     zarninstall pointed at the server
#   sandbox_start_filter                the filter daemon zarnfilter
#   sandbox_start_engine [ARG...]       zarnsvc in the background (normally "/f")
#   sandbox_mount_tmpfs DIR SIZE        a small tmpfs on DIR (root only; false when it cannot)
#   sandbox_user_session                a private runtime folder for desktop programs (XDG_RUNTIME_DIR)
#   sandbox_show_log                    the last lines of the engine's log
#   sandbox_make_member NAME            a user NAME whose primary group is "zarn", on private
#                                       copies of the account files (root, inside a private
#                                       mount namespace only: the rest of the machine never
#                                       sees them)
set -euo pipefail
sandbox_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${ZARN_BUILD_DIR:-$sandbox_here/build}
sandbox_pids=()
sandbox_mounts=()

sandbox_cleanup() {
  local status=$?
  for ((i = ${#sandbox_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${sandbox_pids[i]}" 2>/dev/null || true
    wait "${sandbox_pids[i]}" 2>/dev/null || true
  done
  # A service host started through the service manager is not our child: its pid is in the
  # service's state file, and it holds the service lock until it ends.
  local state=$ZARN_ROOT/run/zarn/service/ZarnBackup/state
  if [ -f "$state" ]; then
    local pid
    pid=$(awk '{ print $2 }' "$state")
    if [ -n "$pid" ] && [ "$pid" -gt 1 ] && kill -TERM "$pid" 2>/dev/null; then
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
  fi
  for mount in "${sandbox_mounts[@]}"; do umount "$mount" 2>/dev/null || true; done
  rm -rf "$ZARN_ROOT"
  exit "$status"
}

# The programs every end-to-end script runs, and any given: a message and exit 2 when one is
# missing.
sandbox_require_programs() {
  local program
  for program in "$@" "$build/testing/reference_server/zarn_reference_server" \
    "$build/windows_progs/install/zarninstall" "$build/windows_progs/zarnfilter/zarnfilter" \
    "$build/windows_progs/brivane/zarnsvc"; do
    if [ ! -x "$program" ]; then
      echo "missing $program (build it first; benchmark drivers need Google Benchmark installed)" >&2
      exit 2
    fi
  done
}

sandbox_begin() {
  ZARN_ROOT=$(mktemp -d)
  export ZARN_ROOT
  # The system's temporary folder is black-listed from backups; keep it inside the root so that
  # the sample trees, which are also there, are not.
  export TMPDIR=$ZARN_ROOT/tmp
  mkdir -p "$TMPDIR"
  trap sandbox_cleanup EXIT
  trap 'exit 130' INT TERM
}

sandbox_wait_for() {  # path, what
  for _ in $(seq 1 600); do  # 30 s: certificates are made at start, slow on a busy machine
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  echo "$2 did not come up" >&2
  return 1
}

sandbox_port() { awk -v k="$1" '$1 == k { n = split($2, a, ":"); print a[n] }' "$ZARN_ROOT/server/ports"; }

# The account travels in a 0600 file, never in arguments.
sandbox_start_server() {  # user, password, quota (KB, -1 none), encryption type, [script]
  local server=$ZARN_ROOT/server
  mkdir -p "$server"
  (umask 077 && echo "$1:$2:$3:$4" >"$server/accounts")
  local script=()
  if [ -n "${5:-}" ]; then
    touch "$5"
    script=(--script "$5")
  fi
  "$build/testing/reference_server/zarn_reference_server" --make-certs "$server/certs" \
    --data "$server/data" --accounts "$server/accounts" --ports-file "$server/ports" \
    --log "$server/requests.log" "${script[@]}" >/dev/null &
  sandbox_pids+=($!)
  sandbox_wait_for "$server/ports" "The reference server"
}

sandbox_install() {
  "$build/windows_progs/install/zarninstall" --ca-bundle "$ZARN_ROOT/server/certs/ca.pem" \
    --data-server "localhost:$(sandbox_port data)" --web-server "localhost:$(sandbox_port web)" \
    --update-host "localhost:$(sandbox_port update)"
}

sandbox_start_filter() {
  "$build/windows_progs/zarnfilter/zarnfilter" &
  sandbox_pids+=($!)
  sandbox_wait_for "$ZARN_ROOT/run/zarn/device/ZarnFilter" "The filter daemon"
}

sandbox_start_engine() {
  "$build/windows_progs/brivane/zarnsvc" "$@" &
  sandbox_pids+=($!)
}

sandbox_mount_tmpfs() {  # folder, size
  mkdir -p "$1"
  [ "$(id -u)" -eq 0 ] || return 1
  mount -t tmpfs -o "size=$2,mode=0700" tmpfs "$1" 2>/dev/null || return 1
  sandbox_mounts+=("$1")
}

sandbox_user_session() {
  XDG_RUNTIME_DIR=$ZARN_ROOT/run/user
  export XDG_RUNTIME_DIR
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 0700 "$XDG_RUNTIME_DIR"
}

sandbox_show_log() {
  local log=$ZARN_ROOT/var/lib/zarn/data/zarn.log
  if [ -f "$log" ]; then
    echo
    echo "Last lines of the engine's log:"
    tail -n 25 "$log"
  fi
}

sandbox_make_member() {  # name
  local name=$1 etc=$ZARN_ROOT/etc
  mkdir -p "$etc"
  cp /etc/passwd /etc/group "$etc/"
  local uid=61000
  while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
  local gid
  gid=$(getent group zarn | cut -d: -f3 || true)
  if [ -z "$gid" ]; then
    gid=61000
    while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
    echo "zarn:x:$gid:$name" >>"$etc/group"
  else
    sed -i "s/^\(zarn:[^:]*:[^:]*:\)\(.*\)\$/\1\2,$name/; s/^\(zarn:[^:]*:[^:]*:\),/\1/" "$etc/group"
  fi
  echo "$name:x:$uid:$gid:zarn check:/nonexistent:/usr/sbin/nologin" >>"$etc/passwd"
  mount --bind "$etc/passwd" /etc/passwd
  mount --bind "$etc/group" /etc/group
  # The member reaches the engine's pipes and shared files below the root.
  chmod 0755 "$ZARN_ROOT"
}
