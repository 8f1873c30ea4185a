#!/usr/bin/env bash
# The file-manager extension end to end (see shell_end_to_end.cpp): the real engine, filter
# daemon and reference server in a temporary root, a backup history made by root, and then the
# host with the extension run under Xvfb by a member of group zarn who is not root. That member
# exists only inside a private mount namespace of this script (its own /etc/passwd and
# /etc/group), so the check needs root; elsewhere it is skipped (exit 77).
#   run_shell_check.sh [GTEST_FILTER]
if [ -z "${ZARN_CHECK_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIPPED: a member of group zarn can be made only by root in a private mount namespace"
    exit 77
  fi
  exec env ZARN_CHECK_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi
source "$(dirname "$0")/../demo/sandbox.sh"
filter=${1:-*}
sandbox_begin
member=zarnprobe
sandbox_make_member "$member"

user=check
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
# The member changes the server's failure script (a slow or silent restore) from the check.
script=$ZARN_ROOT/server/script
sandbox_start_server "$user" "$password" 1048576 0 "$script"
chown "$member" "$script"
chmod 0755 "$ZARN_ROOT/server"
sandbox_install
sandbox_start_filter
sandbox_start_engine /f
"$build/windows_progs/brivane_shell/regsvr/regsvr32.exe" \
  "$build/windows_progs/brivane_shell/libzarnshell.so"

home=$ZARN_ROOT/home/$member
versions=$ZARN_ROOT/versions
mkdir -p "$home" "$versions"
echo "$password" | "$build/testing/shell_check/shell_check_prepare" --user "$user" \
  --member "$member" --sample "$home/sample" --versions "$versions" || {
  sandbox_show_log
  exit 1
}
chmod -R a+rX "$versions"
# A folder of root's that the member may read but not write.
mkdir -p "$ZARN_ROOT/rootonly" && chmod 0755 "$ZARN_ROOT/rootonly"

status=0
ZARN_CHECK_MEMBER=$member ZARN_CHECK_HOME=$home ZARN_CHECK_VERSIONS=$versions \
  ZARN_CHECK_SCRIPT=$script \
  "$sandbox_here/cmake/run_under_xvfb.sh" bash -c '
    # The display is root'"'"'s: the member gets its own copy of the cookie.
    cookie=$ZARN_ROOT/xauthority
    cp "$XAUTHORITY" "$cookie" && chown "$ZARN_CHECK_MEMBER" "$cookie"
    exec setpriv --reuid="$ZARN_CHECK_MEMBER" --regid=zarn --init-groups \
      env XAUTHORITY="$cookie" HOME="$ZARN_CHECK_HOME" "$@"' shell_check \
  "$build/testing/shell_check/explorer.exe-check" --gtest_filter="$filter" || status=$?
[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
