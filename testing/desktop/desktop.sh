# Sourced by the checks of the programs with windows, the user stories and scripts/try.sh: the
# whole system in a temporary root, set up as the package sets it up (testing/demo/sandbox.sh),
# and a desktop user, a member of group zarn and never root, who runs the programs with windows.
#
#   desktop_begin MEMBER
#       (inside sandbox_enter_namespace) the sandbox and the member MEMBER (made, unless such a
#       user exists) with a home of its own below the root (ZARN_CHECK_HOME), its own runtime
#       folder run/user/<uid> (XDG_RUNTIME_DIR, where its programs serve their pipes) and a
#       temporary folder it may write
#   desktop_start_system QUOTA ENCRYPTION [--script]
#       the reference server with an account made up for this run (ZARN_CHECK_USER, "check"
#       unless set; the password in the file ZARN_CHECK_PASSWORD_FILE, which only the member and
#       root read; with --script a failure script ZARN_CHECK_SCRIPT that the member may change),
#       the installation and the filter daemon. The engine is left to sandbox_start_service.
#   desktop_as_member COMMAND [ARG...]
#       runs COMMAND as the member on $DISPLAY, with its own copy of the X cookie
source "$(dirname "${BASH_SOURCE[0]}")/../demo/sandbox.sh"

desktop_begin() {  # member
  sandbox_begin
  export ZARN_CHECK_MEMBER=$1 ZARN_CHECK_HOME=$ZARN_ROOT/home/$1
  mkdir -p "$ZARN_CHECK_HOME"
  chmod 0755 "$ZARN_ROOT/home"
  sandbox_make_member "$ZARN_CHECK_MEMBER" "$ZARN_CHECK_HOME"
  chown "$ZARN_CHECK_MEMBER:zarn" "$ZARN_CHECK_HOME"
  sandbox_user_session "$ZARN_CHECK_MEMBER"
  # The member's programs put their temporary files there.
  chmod 1777 "$TMPDIR"
}

desktop_start_system() {  # quota, encryption, [--script]
  export ZARN_CHECK_USER=${ZARN_CHECK_USER:-check} ZARN_CHECK_PASSWORD_FILE=$ZARN_ROOT/password
  local password script=
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  (umask 077 && echo "$password" >"$ZARN_CHECK_PASSWORD_FILE")
  if [ "${3:-}" = --script ]; then
    export ZARN_CHECK_SCRIPT=$ZARN_ROOT/server/script
    script=$ZARN_CHECK_SCRIPT
  fi
  sandbox_start_server "$ZARN_CHECK_USER" "$password" "$1" "$2" $script
  if [ -n "${ZARN_CHECK_MEMBER:-}" ]; then
    chown "$ZARN_CHECK_MEMBER" "$ZARN_CHECK_PASSWORD_FILE"
    if [ -n "$script" ]; then
      chown "$ZARN_CHECK_MEMBER" "$script"
      chmod 0755 "$ZARN_ROOT/server"
    fi
  fi
  sandbox_install
  sandbox_start_filter
}

desktop_as_member() {
  local cookie=$ZARN_ROOT/xauthority copy
  if [ -n "${XAUTHORITY:-}" ] && [ -f "$XAUTHORITY" ]; then
    # Programs started side by side each put the copy in place whole, by renaming their own.
    copy=$(mktemp "$cookie.XXXXXX")
    cp "$XAUTHORITY" "$copy"
    chown "$ZARN_CHECK_MEMBER" "$copy"
    mv -f "$copy" "$cookie"
  fi
  setpriv --reuid="$ZARN_CHECK_MEMBER" --regid=zarn --init-groups \
    env XAUTHORITY="$cookie" HOME="$ZARN_CHECK_HOME" USER="$ZARN_CHECK_MEMBER" \
    LOGNAME="$ZARN_CHECK_MEMBER" "$@"
}
