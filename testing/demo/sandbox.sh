# Sourced by the end-to-end scripts: the real programs in a temporary system root. Whatever
# happens, every process started here is stopped and the root removed when the script exits.
# Binaries come from $ZARN_BUILD_DIR (default build/).
#
#   sandbox_require_programs [PATH...]  exits (2) when a program it needs is not built
#   sandbox_begin                       fresh ZARN_ROOT (and TMPDIR inside it), the exit trap
#   sandbox_start_server USER PASSWORD QUOTA ENCRYPTION [SCRIPT]
#                                       the reference server with that one account (and the
#                                       failure script file SCRIPT, read again when it changes)
#   sandbox_install                     what the package's installation does, pointed at the
#                                       server: the run-time folders of its tmpfiles entry,
#                                       zarninstall (the service and the configuration program
#                                       registered) and the file-manager extension registered
#   sandbox_start_filter                the filter daemon zarnfilter
#   sandbox_start_engine [ARG...]       zarnsvc in the background (normally "/f")
#                                       (with SANDBOX_OUTPUT_DIR set, the output of these two goes
#                                       to zarnfilter.out and zarnsvc.out there, as a service's
#                                       goes to the journal)
#   sandbox_start_service               the engine as the package starts it: the registered
#                                       service, through the service manager (zarnsetup);
#                                       stopped, and the root removed, even when the script is
#                                       killed outright
#   sandbox_mount_tmpfs DIR SIZE        a small tmpfs on DIR (root only; false when it cannot)
#   sandbox_user_session [USER]         the runtime folder of USER's desktop session (default: the
#                                       caller), as the login manager makes it: run/user/<uid>
#                                       below the root, USER's alone (XDG_RUNTIME_DIR); the
#                                       pipes USER's programs serve live in it
#   sandbox_show_log                    the last lines of the engine's log
#   sandbox_enter_namespace SCRIPT [ARG...]
#                                       runs SCRIPT again inside a private mount namespace,
#                                       where sandbox_make_member may be used; returns when
#                                       already inside one. Needs root: elsewhere "SKIPPED" and
#                                       exit 77.
#   sandbox_make_member NAME [HOME]     a user NAME in group "zarn" (made, with "zarn" as its
#                                       primary group, unless it exists), with HOME as its home
#                                       when given, on the private copies of the account files that
#                                       become /etc/passwd and /etc/group (root, inside a
#                                       private mount namespace only: the rest of the machine
#                                       never sees them). From then on the build is read where
#                                       the member reaches it (sandbox_share_build)
#   sandbox_build_path PATH             PATH below the build as the programs now read it
set -euo pipefail
sandbox_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${ZARN_BUILD_DIR:-$sandbox_here/build}
sandbox_build_origin=$build
sandbox_pids=()
sandbox_mounts=()

sandbox_cleanup() {
  local status=$?
  for ((i = ${#sandbox_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${sandbox_pids[i]}" 2>/dev/null || true
    wait "${sandbox_pids[i]}" 2>/dev/null || true
  done
  sandbox_stop_service
  # Lazily: a mount that a straggler still holds must not be below the root when it goes.
  for mount in "${sandbox_mounts[@]}"; do umount -l "$mount" 2>/dev/null || true; done
  rm -rf "$ZARN_ROOT"
  exit "$status"
}

# A service host started through the service manager is not our child: its pid is in the
# service's state file, and it holds the service lock until it ends.
sandbox_stop_service() {
  local state=$ZARN_ROOT/run/zarn/service/ZarnBackup/state
  [ -f "$state" ] || return 0
  local pid
  pid=$(awk '{ print $2 }' "$state")
  if [ -n "$pid" ] && [ "$pid" -gt 1 ] && kill -TERM "$pid" 2>/dev/null; then
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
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

# Copies of the account files below the root, with a group "zarn" (the run-time folders belong
# to it). Only a member made by sandbox_make_member puts them in place of the machine's.
sandbox_accounts() {
  local etc=$ZARN_ROOT/etc
  [ -f "$etc/group" ] && return 0
  mkdir -p "$etc"
  cp /etc/passwd /etc/group "$etc/"
  if ! grep -q '^zarn:' "$etc/group"; then
    local gid=61000
    while getent group "$gid" >/dev/null; do gid=$((gid + 1)); done
    echo "zarn:x:$gid:" >>"$etc/group"
  fi
}

sandbox_install() {
  sandbox_accounts
  systemd-tmpfiles --root="$ZARN_ROOT" --create "$sandbox_here/packaging/zarn.tmpfiles"
  local registered=(--service-host "$build/windows_progs/brivane/zarnsvc")
  local zarnconf=$build/windows_progs/brivane_configuration/zarnconf
  [ -x "$zarnconf" ] && registered+=(--config-application "$zarnconf")
  "$build/windows_progs/install/zarninstall" --ca-bundle "$ZARN_ROOT/server/certs/ca.pem" \
    --data-server "localhost:$(sandbox_port data)" --web-server "localhost:$(sandbox_port web)" \
    --update-host "localhost:$(sandbox_port update)" "${registered[@]}"
  local shell=$build/windows_progs/brivane_shell
  if [ -x "$shell/regsvr/regsvr32.exe" ] && [ -f "$shell/libzarnshell.so" ]; then
    "$shell/regsvr/regsvr32.exe" "$shell/libzarnshell.so" >/dev/null
  fi
}

# Runs a program in the background, its output to SANDBOX_OUTPUT_DIR/NAME.out when that is set.
sandbox_background() {  # name, program, arguments
  local name=$1
  shift
  if [ -n "${SANDBOX_OUTPUT_DIR:-}" ]; then
    "$@" >>"$SANDBOX_OUTPUT_DIR/$name.out" 2>&1 &
  else
    "$@" &
  fi
  sandbox_pids+=($!)
}

sandbox_start_filter() {
  sandbox_background zarnfilter "$build/windows_progs/zarnfilter/zarnfilter"
  sandbox_wait_for "$ZARN_ROOT/run/zarn/device/ZarnFilter" "The filter daemon"
}

sandbox_start_engine() {
  sandbox_background zarnsvc "$build/windows_progs/brivane/zarnsvc" "$@"
}

sandbox_start_service() {
  # A script killed outright (a test's time limit) runs no exit trap, and the service host,
  # detached by the service manager, would run on: a watcher of its own, outside this script's
  # process tree, stops it and removes the root once the script is gone.
  (setsid bash -c 'source "$1"; while kill -0 "$2" 2>/dev/null; do sleep 1; done
                   [ -d "$ZARN_ROOT" ] && sandbox_stop_service &&
                     { umount -l "$ZARN_ROOT/build" 2>/dev/null; rm -rf "$ZARN_ROOT"; }' \
     sandbox_watch "${BASH_SOURCE[0]}" $$ </dev/null >/dev/null 2>&1 &)
  "$build/windows_progs/setupkit/zarnsetup" start-service ZarnBackup || {
    echo "The service ZarnBackup did not start" >&2
    return 1
  }
}

sandbox_mount_tmpfs() {  # folder, size
  mkdir -p "$1"
  [ "$(id -u)" -eq 0 ] || return 1
  mount -t tmpfs -o "size=$2,mode=0700" tmpfs "$1" 2>/dev/null || return 1
  sandbox_mounts+=("$1")
}

sandbox_user_session() {  # [user]
  local user=${1:-$(id -un)}
  XDG_RUNTIME_DIR=$ZARN_ROOT/run/user/$(id -u "$user")
  export XDG_RUNTIME_DIR
  mkdir -p "$XDG_RUNTIME_DIR"
  chown "$user" "$XDG_RUNTIME_DIR"
  chmod 0700 "$XDG_RUNTIME_DIR"
}

sandbox_show_log() {
  local log=$ZARN_ROOT/var/lib/zarn/data/zarn.log
  if [ -f "$log" ]; then
    echo
    echo "Last lines of the engine's log:"
    tail -n 25 "$log"
  fi
}

sandbox_enter_namespace() {  # script, arguments
  [ -n "${ZARN_CHECK_NAMESPACE:-}" ] && return 0
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIPPED: a member of group zarn can be made only by root in a private mount namespace"
    exit 77
  fi
  exec env ZARN_CHECK_NAMESPACE=1 unshare --mount --propagation private "$@"
}

sandbox_make_member() {  # name, [home]
  local name=$1 home=${2:-/nonexistent} etc=$ZARN_ROOT/etc
  sandbox_accounts
  local gid
  gid=$(awk -F: '$1 == "zarn" { print $3 }' "$etc/group")
  sed -i "s/^\(zarn:[^:]*:[^:]*:\)\(.*\)\$/\1\2,$name/; s/^\(zarn:[^:]*:[^:]*:\),/\1/" "$etc/group"
  if getent passwd "$name" >/dev/null; then
    [ -n "${2:-}" ] && awk -F: -v OFS=: -v n="$name" -v h="$home" '$1 == n { $6 = h } 1' \
      "$etc/passwd" >"$etc/passwd.new" && mv "$etc/passwd.new" "$etc/passwd"
  else
    local uid=61000
    while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
    echo "$name:x:$uid:$gid:zarn check:$home:/usr/sbin/nologin" >>"$etc/passwd"
  fi
  # A second member: the files were replaced (sed -i), the first member's mounts show the old.
  umount /etc/passwd 2>/dev/null || true
  umount /etc/group 2>/dev/null || true
  mount --bind "$etc/passwd" /etc/passwd
  mount --bind "$etc/group" /etc/group
  # The member reaches the engine's pipes and shared files below the root.
  chmod 0755 "$ZARN_ROOT"
  sandbox_share_build
}

# The member runs programs of the build (the check's own, the file-manager extension the
# installation registers), but the clone may lie in a folder that only its owner may enter
# (root's home, 0700). Inside the private mount namespace the build is seen, read-only, at build/
# below the root as well, and every program is run from there from now on, by root and by the
# member alike, so that the paths the installation registers are ones the member can follow.
# The modes of the caller's folders stay as they are.
sandbox_share_build() {
  local view=$ZARN_ROOT/build
  [ "$build" = "$view" ] && return 0
  mkdir -p "$view"
  mount --bind "$build" "$view"
  sandbox_mounts+=("$view")
  mount -o remount,bind,ro "$view"
  build=$view
  export ZARN_BUILD_DIR=$view
}

sandbox_build_path() {  # path
  case "$1" in
    "$sandbox_build_origin"/*) echo "$build/${1#"$sandbox_build_origin"/}" ;;
    *) echo "$1" ;;
  esac
}
