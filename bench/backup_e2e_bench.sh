#!/usr/bin/env bash
# End-to-end backup timings with the real programs on loopback: the reference server,
# zarninstall, the filter daemon zarnfilter and the engine (zarnsvc /f), each scenario in a
# temporary system root of its own, driven by backup_e2e_bench (see its header). Everything
# started here is stopped, and the roots removed, whatever happens.
#
#   bench/backup_e2e_bench.sh [SCENARIO...]     (default: first scale)
#     first   1 GiB in 10,000 files, then 1 % of the files changed (100 files)
#     scale   trees of 20,000 and 200,000 files, the same fixed number of changed files in both
#             (BENCH_SCALE_CHANGES, default 200), to show whether an incremental run costs
#             the size of the change or the size of the tree (scale20k, scale200k: one)
# Settings: ZARN_BUILD_DIR (default build/), BENCH_INCREMENTALS (measured incremental runs per
# tree, default 3), BENCH_SCALE_BYTES_PER_FILE (mean file size of the scale trees, default
# 2048). Goal: an incremental run under 5 % of the first run's time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$here/build}
driver=$build/bench/backup_e2e_bench
incrementals=${BENCH_INCREMENTALS:-3}
scale_changes=${BENCH_SCALE_CHANGES:-200}
scale_file_bytes=${BENCH_SCALE_BYTES_PER_FILE:-2048}
for program in "$driver" "$build/testing/reference_server/zarn_reference_server" \
  "$build/windows_progs/install/zarninstall" "$build/windows_progs/zarnfilter/zarnfilter" \
  "$build/windows_progs/brivane/zarnsvc"; do
  if [ ! -x "$program" ]; then
    echo "missing $program (build it first; the driver needs Google Benchmark installed)" >&2
    exit 2
  fi
done

pids=()
root=
base_tmp=${TMPDIR:-/tmp}
stop_all() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
  if [ -n "$root" ]; then rm -rf "$root"; fi
  root=
}
trap 'status=$?; stop_all; exit $status' EXIT
trap 'exit 130' INT TERM

wait_for() {  # path, what
  for _ in $(seq 1 400); do
    [ -e "$1" ] && return 0
    sleep 0.05
  done
  echo "$2 did not come up" >&2
  return 1
}

# run_tree LABEL FILES BYTES CHANGE-OPTION VALUE: one tree in a fresh root; the driver's
# "key: value" lines go to $results/LABEL.
run_tree() {
  local label=$1 files=$2 bytes=$3 change_option=$4 change_value=$5
  root=$(mktemp -d "$base_tmp/zarn-e2e-bench.XXXXXX")
  export ZARN_ROOT=$root
  # The system's temporary folder is black-listed from backups: keep it inside the root, so
  # that the tree is not below it.
  export TMPDIR=$root/tmp
  mkdir -p "$TMPDIR"
  local user=bench password server=$root/server
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  mkdir -p "$server"
  (umask 077 && echo "$user:$password:-1:0" >"$server/accounts")
  "$build/testing/reference_server/zarn_reference_server" --make-certs "$server/certs" \
    --data "$server/data" --accounts "$server/accounts" --ports-file "$server/ports" \
    --log "$server/requests.log" >/dev/null &
  pids+=($!)
  wait_for "$server/ports" "The reference server"
  port() { awk -v k="$1" '$1 == k { n = split($2, a, ":"); print a[n] }' "$server/ports"; }
  "$build/windows_progs/install/zarninstall" --ca-bundle "$server/certs/ca.pem" \
    --data-server "localhost:$(port data)" --web-server "localhost:$(port web)" \
    --update-host "localhost:$(port update)" >/dev/null
  "$build/windows_progs/zarnfilter/zarnfilter" &
  pids+=($!)
  wait_for "$root/run/zarn/device/ZarnFilter" "The filter daemon"
  "$build/windows_progs/brivane/zarnsvc" /f &
  pids+=($!)

  echo "== $label: $files files, $bytes bytes, $change_option $change_value"
  local status=0
  # In the background, so that a signal reaches the traps at once and stops the driver too.
  "$driver" --user "$user" --tree "$root/home/bench/tree" --files "$files" \
    --total-bytes "$bytes" "$change_option" "$change_value" --incrementals "$incrementals" \
    < <(echo "$password") >"$results/$label" &
  pids+=($!)
  wait "${pids[-1]}" || status=$?
  cat "$results/$label"
  if [ "$status" -ne 0 ]; then
    echo "the driver failed ($status); last lines of the engine's log:" >&2
    tail -n 25 "$root/var/lib/zarn/data/zarn.log" >&2 || true
  fi
  stop_all
  return "$status"
}

value() { awk -v k="$2:" '$1 == k { print $2 }' "$results/$1"; }

# The median of the measured incremental runs of one tree.
median_incremental() {
  local n
  for ((n = 1; n <= incrementals; n++)); do value "$1" "incremental${n}_seconds"; done |
    sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

results=$(mktemp -d "$base_tmp/zarn-e2e-results.XXXXXX")
trap 'status=$?; stop_all; rm -rf "$results"; exit $status' EXIT
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(first scale)

scale_tree() {  # files
  run_tree "scale$(($1 / 1000))k" "$1" $(($1 * scale_file_bytes)) --change-files "$scale_changes"
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for scenario in "${scenarios[@]}"; do
  case $scenario in
    first) run_tree first 10000 $((1 << 30)) --change-percent 1 ;;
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
for label in smoke first scale20k scale200k; do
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
