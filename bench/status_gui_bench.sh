#!/usr/bin/env bash
# The status program's goals with the real programs on loopback (testing/demo/sandbox.sh):
#   stall  the longest time its GUI thread is kept from the event loop while the status window
#          follows a backup of BENCH_STALL_MIB (default 1024) MiB: goal under 50 ms
#          (bench/status_stall_probe.cpp), measured for at most BENCH_STALL_SECONDS (default: the
#          whole run), after which the run is cancelled from the window; with BENCH_STALL_BASELINE
#          set, first the same probes for 60 s with the engine idle (the machine's own share);
#   idle   the real zarnstat with its window hidden (a tray is there) and the engine idle, for
#          BENCH_IDLE_SECONDS (default 60): processor share and resident memory, goals under 0.5 %
#          of one core and under 40 MiB.
#   bench/status_gui_bench.sh [stall] [idle]      (default: both)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" status_stall_probe >&2
# shellcheck source=../testing/demo/sandbox.sh
source "$here/testing/demo/sandbox.sh"
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(stall idle)
mib=${BENCH_STALL_MIB:-1024}
idle_seconds=${BENCH_IDLE_SECONDS:-60}

sandbox_begin
user=bench
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
sandbox_start_server "$user" "$password" -1 0
sandbox_install
sandbox_start_filter
sandbox_start_engine /f
sandbox_user_session

for scenario in "${scenarios[@]}"; do
  case "$scenario" in
    stall)
      sample=$ZARN_ROOT/home/bench/sample
      mkdir -p "$sample"
      files=$(( (mib + 63) / 64 ))
      for i in $(seq 1 "$files"); do
        head -c $((64 * 1024 * 1024)) /dev/urandom >"$sample/part$i.bin"
      done
      echo "stall: backing up $((files * 64)) MiB with the status window open"
      echo "$password" | ZARN_BENCH_USER=$user "$here/cmake/run_under_xvfb.sh" \
        "$build/bench/status_stall_probe" "$sample" 2>/dev/null
      ;;
    idle)
      echo "idle: zarnstat for $idle_seconds s, window hidden in a tray, engine idle"
      # One display for the tray and the program.
      "$here/cmake/run_under_xvfb.sh" bash -c '
        trayer --edge top --align right --widthtype request --height 24 & tray=$!
        sleep 2
        "$1" & program=$!
        sleep 5
        ticks() { awk "{ print \$14 + \$15 }" /proc/$program/stat; }
        before=$(ticks)
        sleep "$2"
        after=$(ticks)
        hz=$(getconf CLK_TCK)
        rss=$(awk "/VmRSS/ { print \$2 }" /proc/$program/status)
        awk -v t=$((after - before)) -v hz=$hz -v s="$2" -v rss="$rss" \
          "BEGIN { printf \"zarnstat idle: %.3f %% of one core, %.1f MiB resident\\n\", 100 * t / hz / s, rss / 1024 }"
        kill $program $tray; wait $program $tray 2>/dev/null || true
      ' _ "$build/windows_progs/brivane_status/zarnstat" "$idle_seconds"
      ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
  esac
done
