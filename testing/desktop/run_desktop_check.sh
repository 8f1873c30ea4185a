#!/usr/bin/env bash
# One check of the programs with windows, or one user story, against the whole system in a
# temporary root (desktop.sh), on a display of its own (Xvfb):
#   run_desktop_check.sh [OPTION...] -- PROGRAM [ARG...]
#     --quota KB         the account's quota (default 1048576; -1: none)
#     --encryption N     the account's encryption (default 0; 2: not decided yet)
#     --script           a failure script for the server, which PROGRAM may change
#     --engine-stopped   the service is registered but left for PROGRAM to start
#     --prepare PROGRAM  run first as root, with the password on its standard input:
#                        PROGRAM --user NAME --member NAME --home DIR
#     --as-root          PROGRAM runs as root; otherwise as the member "zarnprobe" (see
#                        desktop_begin), which needs root (elsewhere the check is skipped: 77)
# PROGRAM finds the account, the member's home and the script in ZARN_CHECK_* (desktop.sh).
here=$(dirname "$0")
as_root=false
for arg in "$@"; do
  [ "$arg" = -- ] && break
  [ "$arg" = --as-root ] && as_root=true
done
source "$here/desktop.sh"
$as_root || sandbox_enter_namespace "$0" "$@"

quota=1048576 encryption=0 script= engine=started prepare=
while [ "$1" != -- ]; do
  case "$1" in
    --quota) quota=$2; shift ;;
    --encryption) encryption=$2; shift ;;
    --script) script=--script ;;
    --engine-stopped) engine=stopped ;;
    --prepare) prepare=$2; shift ;;
    --as-root) ;;
    *) echo "run_desktop_check.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
shift

if $as_root; then
  sandbox_begin
  export ZARN_CHECK_HOME=$ZARN_ROOT/home/check
  sandbox_user_session
else
  desktop_begin zarnprobe
fi
# The programs as the member reaches them (sandbox_share_build).
set -- "$(sandbox_build_path "$1")" "${@:2}"
[ -n "$prepare" ] && prepare=$(sandbox_build_path "$prepare")
desktop_start_system "$quota" "$encryption" $script
[ "$engine" = started ] && sandbox_start_service
if [ -n "$prepare" ]; then
  "$prepare" --user "$ZARN_CHECK_USER" --member "${ZARN_CHECK_MEMBER:-root}" \
    --home "$ZARN_CHECK_HOME" <"$ZARN_CHECK_PASSWORD_FILE" || {
    sandbox_show_log
    exit 1
  }
fi

status=0
if $as_root; then
  "$sandbox_here/cmake/run_under_xvfb.sh" "$@" || status=$?
else
  "$sandbox_here/cmake/run_under_xvfb.sh" "$here/as_member.sh" "$@" || status=$?
fi
[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
