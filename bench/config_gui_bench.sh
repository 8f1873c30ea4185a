#!/usr/bin/env bash
# The configuration program's start-up goal with the real programs on loopback
# (testing/demo/sandbox.sh): from its start to the main window on 50 backup sets over 200,000
# files, the stored account logged in through the engine (bench/config_startup_probe.cpp).
#   bench/config_gui_bench.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" config_startup_probe >&2
# shellcheck source=../testing/demo/sandbox.sh
source "$here/testing/demo/sandbox.sh"
sandbox_require_programs "$build/bench/config_startup_probe"
sandbox_begin
user=bench
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sandbox_start_server "$user" "$password" -1 0
sandbox_install
sandbox_start_filter
sandbox_start_engine /f
sandbox_user_session
echo "$password" | ZARN_BENCH_USER=$user \
  "$here/cmake/run_under_xvfb.sh" "$build/bench/config_startup_probe" "$ZARN_ROOT/home/bench/sample"
