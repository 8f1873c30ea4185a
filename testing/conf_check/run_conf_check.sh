#!/usr/bin/env bash
# The configuration program's main window against the real programs in a temporary root (see
# conf_end_to_end.cpp): the reference server, zarninstall, the filter daemon and the engine.
source "$(dirname "$0")/../demo/sandbox.sh"
sandbox_begin

user=check
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sandbox_start_server "$user" "$password" -1 0
sandbox_install
sandbox_start_filter
# The engine's clock runs hours ahead of ours, placed so that the minute the user schedules
# begins 50 s after the engine starts: its first decision (about 20 s in) only records the start,
# by the second the schedule is saved, the third falls inside the minute.
now=$(date +%s)
offset=$((3 * 3600 + 59 - (now + 3 * 3600 + 50 + 59) % 60))
due=$((now + offset + 50))
ZARN_CLOCK_OFFSET_SECONDS=$offset sandbox_start_engine /f

secret=$ZARN_ROOT/password
(umask 077 && echo "$password" >"$secret")
sandbox_user_session
status=0
ZARN_CHECK_USER=$user ZARN_CHECK_PASSWORD_FILE=$secret ZARN_CHECK_DUE=$due ZARN_CHECK_OFFSET=$offset \
  "$sandbox_here/cmake/run_under_xvfb.sh" "$build/testing/conf_check/conf_end_to_end" || status=$?
[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
