#!/usr/bin/env bash
# The status program against the real programs in a temporary root (see status_end_to_end.cpp):
# the reference server (with a quota the third run exceeds), zarninstall and the filter daemon;
# the engine is registered as a service but not started, for the status program to start.
#   run_status_check.sh TEST_FILTER
source "$(dirname "$0")/../demo/sandbox.sh"
filter=${1:?usage: run_status_check.sh TEST_FILTER}
sandbox_begin

user=check
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sandbox_start_server "$user" "$password" 1024 0
sandbox_install
sandbox_start_filter

secret=$ZARN_ROOT/password
(umask 077 && echo "$password" >"$secret")
sandbox_user_session
status=0
ZARN_CHECK_USER=$user ZARN_CHECK_PASSWORD_FILE=$secret \
  ZARN_CHECK_ZARNSVC=$build/windows_progs/brivane/zarnsvc \
  ZARN_CHECK_ZARNSTAT=$build/windows_progs/brivane_status/zarnstat \
  ZARN_CHECK_ZARNSETUP=$build/windows_progs/setupkit/zarnsetup \
  ZARN_CHECK_WINDOW_ATTACK=$build/testing/status_check/zarn_window_attack \
  "$sandbox_here/cmake/run_under_xvfb.sh" "$build/testing/status_check/status_end_to_end" \
  --gtest_filter="$filter" || status=$?
[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
