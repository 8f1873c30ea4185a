#!/usr/bin/env bash
# The configuration program against the real programs in a temporary root (see
# config_end_to_end.cpp): the reference server with an account whose encryption is not decided
# yet, zarninstall, the filter daemon and the engine in the foreground.
source "$(dirname "$0")/../demo/sandbox.sh"
sandbox_require_programs "$build/windows_progs/brivane_configuration/zarnconf"
sandbox_begin

user=check
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sandbox_start_server "$user" "$password" 1048576 2
sandbox_install
sandbox_start_filter
sandbox_start_engine /f

secret=$ZARN_ROOT/password
(umask 077 && echo "$password" >"$secret")
sandbox_user_session
status=0
ZARN_CHECK_USER=$user ZARN_CHECK_PASSWORD_FILE=$secret \
  ZARN_CHECK_ZARNCONF=$build/windows_progs/brivane_configuration/zarnconf \
  "$sandbox_here/cmake/run_under_xvfb.sh" "$build/testing/config_check/config_end_to_end" || status=$?
[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
