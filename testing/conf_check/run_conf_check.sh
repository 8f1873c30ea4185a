#!/usr/bin/env bash
# The configuration program's main window against the real programs in a temporary root (see
# conf_end_to_end.cpp): the reference server, zarninstall, the filter daemon and the engine run
# as root; the window is used by a member of group zarn who is not root. That member exists
# only inside a private mount namespace of this script (its own /etc/passwd and /etc/group), so
# the check needs root; elsewhere it is skipped (exit 77).
if [ -z "${ZARN_CHECK_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIPPED: a member of group zarn can be made only by root in a private mount namespace"
    exit 77
  fi
  exec env ZARN_CHECK_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
source "$(dirname "$0")/../demo/sandbox.sh"
sandbox_begin
member=zarnprobe
sandbox_make_member "$member"

user=check
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sandbox_start_server "$user" "$password" -1 0
sandbox_install
sandbox_start_filter
sandbox_start_engine /f

home=$ZARN_ROOT/home/$member
mkdir -p "$home"
chmod 0755 "$ZARN_ROOT/home"
echo "$password" | "$build/testing/conf_check/conf_check_prepare" --user "$user" --member "$member" \
  --home "$home" || {
  sandbox_show_log
  exit 1
}
sandbox_user_session
chown "$member" "$XDG_RUNTIME_DIR"
# The member may write its temporary files where the programs it runs put them.
chmod 1777 "$TMPDIR"

status=0
ZARN_CHECK_MEMBER=$member ZARN_CHECK_HOME=$home \
  "$sandbox_here/cmake/run_under_xvfb.sh" bash -c '
    # The display is root'"'"'s: the member gets its own copy of the cookie.
    cookie=$ZARN_ROOT/xauthority
    cp "$XAUTHORITY" "$cookie" && chown "$ZARN_CHECK_MEMBER" "$cookie"
    exec setpriv --reuid="$ZARN_CHECK_MEMBER" --regid=zarn --init-groups \
      env XAUTHORITY="$cookie" HOME="$ZARN_CHECK_HOME" "$@"' conf_check \
  "$build/testing/conf_check/conf_end_to_end" || status=$?
[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
