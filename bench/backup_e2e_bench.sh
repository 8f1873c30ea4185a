#!/usr/bin/env bash
# End-to-end backup timings with the real programs on loopback: the reference server,
# zarninstall, the filter daemon zarnfilter and the engine (zarnsvc /f), each scenario in a
# temporary system root of its own (testing/demo/sandbox.sh), driven by backup_e2e_bench (see
# its header). Everything started here is stopped, and the roots removed, whatever happens.
#
#   bench/backup_e2e_bench.sh [SCENARIO...]     (default: first scale)
#     first   1 GiB in 10,000 files, then 1 % of the files changed (100 files)
#     mid     256 MiB in 2,500 files, the same way (on two cores: taskset -c 0,1 ...)
#     scale   trees of 20,000 and 200,000 files, the same fixed number of changed files in both
#             (BENCH_SCALE_CHANGES, default 200), to show whether an incremental run costs
#             the size of the change or the size of the tree (scale20k, scale200k: one)
# Settings: ZARN_BUILD_DIR (default build/), BENCH_INCREMENTALS (measured incremental runs per
# tree, default 3), BENCH_SCALE_BYTES_PER_FILE (mean file size of the scale trees, default
# 2048). Goal: an incremental run under 5 % of the first run's time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" backup_e2e_bench >&2
# shellcheck source=../testing/demo/sandbox.sh
source "$here/testing/demo/sandbox.sh"
driver=$build/bench/backup_e2e_bench
incrementals=${BENCH_INCREMENTALS:-3}
scale_changes=${BENCH_SCALE_CHANGES:-200}
scale_file_bytes=${BENCH_SCALE_BYTES_PER_FILE:-2048}
sandbox_require_programs "$driver"

# run_tree LABEL FILES BYTES CHANGE-OPTION VALUE: one tree in a sandbox of its own (a subshell:
# its end stops the programs and removes the root); the driver's "key: value" lines go to
# $results/LABEL.
run_tree() (
  local label=$1 files=$2 bytes=$3 change_option=$4 change_value=$5
  sandbox_begin
  local user=bench password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  sandbox_start_server "$user" "$password" -1 0
  sandbox_install >/dev/null
  sandbox_start_filter
  sandbox_start_engine /f

  echo "== $label: $files files, $bytes bytes, $change_option $change_value"
  local status=0
  # In the background, so that a signal reaches the traps at once and stops the driver too.
  "$driver" --user "$user" --tree "$ZARN_ROOT/home/bench/tree" --files "$files" \
    --total-bytes "$bytes" "$change_option" "$change_value" --incrementals "$incrementals" \
    < <(echo "$password") >"$results/$label" &
  sandbox_pids+=($!)
  wait "${sandbox_pids[-1]}" || status=$?
  cat "$results/$label"
  if [ "$status" -ne 0 ]; then
    echo "the driver failed ($status)" >&2
    sandbox_show_log >&2
  fi
  exit "$status"
)

# shellcheck source=peer_runs.sh
source "$here/bench/peer_runs.sh"
value() { peer_runs_value "$@"; }
# The median of the measured incremental runs of one tree.
median_incremental() { peer_runs_median "$1" incremental _seconds; }

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(first scale)

scale_tree() {  # files
  run_tree "scale$(($1 / 1000))k" "$1" $(($1 * scale_file_bytes)) --change-files "$scale_changes"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for scenario in "${scenarios[@]}"; do
  case $scenario in
    first) run_tree first 10000 $((1 << 30)) --change-percent 1 ;;
    mid) run_tree mid 2500 $((256 << 20)) --change-percent 1 ;;
    smoke) run_tree smoke 2000 $((64 << 20)) --change-percent 1 ;;
    scale)
      scale_tree 20000
      scale_tree 200000
      ;;
    scale20k) scale_tree 20000 ;;
    scale200k) scale_tree 200000 ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
  esac
done

echo
echo "== summary (incremental: median of $incrementals runs)"
for label in smoke mid first scale20k scale200k; do
  [ -f "$results/$label" ] || continue
  awk -v label="$label" -v first="$(value "$label" first_seconds)" \
    -v incr="$(median_incremental "$label")" -v bytes="$(value "$label" total_bytes)" \
    -v files="$(value "$label" files)" -v changed="$(value "$label" changed_files)" 'BEGIN {
      printf "%-10s %7d files  first %8.2f s (%6.1f MiB/s)  incremental (%d files changed) %7.3f s  ratio %.2f %%\n",
        label, files, first, bytes / 1048576 / first, changed, incr, 100 * incr / first
    }'
done
echo "goal: incremental under 5 % of the first run"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
