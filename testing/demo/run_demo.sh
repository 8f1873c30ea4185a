#!/usr/bin/env bash
# The backup-and-restore story with the real programs, in a temporary system root: the reference
# server, zarninstall, the filter daemon zarnfilter, the engine (zarnsvc /f) and the driver
# zarn_demo. Everything started here is stopped, and the root removed, whatever happens.
# Binaries come from $ZARN_BUILD_DIR (default build/). Exit status 0 only when the restored
# files equal the first version.
source "$(dirname "$0")/sandbox.sh"
sandbox_begin

# The server's account, made up for this run; it travels in files and pipes, never in arguments.
user=demo
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sandbox_start_server "$user" "$password" -1 0
echo "Reference server: data port $(sandbox_port data), web port $(sandbox_port web)," \
  "update port $(sandbox_port update)"

sandbox_install
echo "Installed in the temporary root $ZARN_ROOT"

sandbox_start_filter
sandbox_start_engine /f
echo "Filter daemon and engine started"
echo

status=0
echo "$password" | "$build/testing/demo/zarn_demo" --user "$user" \
  --sample "$ZARN_ROOT/home/demo/sample" --restore-to "$ZARN_ROOT/home/demo/restored" \
  --timeout "${ZARN_DEMO_TIMEOUT:-60}" || status=$?

[ "$status" -eq 0 ] || sandbox_show_log
exit "$status"
