#!/usr/bin/env bash
# Our client beside restic and borg, on the same trees in the same run. Each tree lives in a
# temporary system root of its own (testing/demo/sandbox.sh) with the real programs: the
# reference server, zarninstall, zarnfilter and the engine (zarnsvc /f). backup_e2e_bench
# writes the tree and times our steps; after each of them it runs this script's peer step
# (restic and borg, each with its own encrypted repository on the same disk) on the same tree.
#
#   bench/compare_peers.sh [--long] [SCENARIO...]       (default: big small10k small50k)
#     big        1 GiB in 10,000 files (log-uniform sizes): first backup, restore, 1 % changed
#     mid        256 MiB in 2,500 files, the same (on two cores: taskset -c 0,1 ...)
#     small10k   10,000 files of 1-4 KiB: first backup, restore, 1 % changed
#     small50k   50,000 files of 1-4 KiB: the same (with small10k: linear in the files?)
#     small200k  200,000 files of 1-4 KiB (long; also chosen by --long): about ten minutes plus
#                the clean-up with BENCH_PEERS=restic BENCH_RESTORE=0 BENCH_INCREMENTALS=1
# Settings: ZARN_BUILD_DIR (default build/), BENCH_INCREMENTALS (incremental runs per tree,
# default 3; the median is shown), ZARN_BENCH_TMP (where the roots go, default /tmp),
# BENCH_PEERS (default "restic borg"; "restic" alone halves a long run), BENCH_RESTORE (0 leaves
# the restore step out; default 1).
#
# Prints per step the seconds, the peak resident memory and the processor time, and the idle
# engine's processor use at the end. For our client the engine's and the reference server's
# times are apart: the server is our stand-in for the service, its time is not the client's.
# restic and borg are installed from Debian when missing (needs root).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" backup_e2e_bench >&2
# shellcheck source=../testing/demo/sandbox.sh
source "$here/testing/demo/sandbox.sh"
export TMPDIR=${ZARN_BENCH_TMP:-/tmp}
driver=$build/bench/backup_e2e_bench
incrementals=${BENCH_INCREMENTALS:-3}
peer_tools=${BENCH_PEERS:-restic borg}
restore=${BENCH_RESTORE:-1}

scenarios=()
for arg in "$@"; do
  case $arg in
    --long) scenarios+=(small200k) ;;
    big | mid | small10k | small50k | small200k) scenarios+=("$arg") ;;
    *) echo "unknown argument $arg" >&2; exit 2 ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(big small10k small50k)

sandbox_require_programs "$driver"
if ! command -v restic >/dev/null || ! command -v borg >/dev/null || [ ! -x /usr/bin/time ]; then
  echo "installing restic, borgbackup and time from Debian"
  apt-get install -y restic borgbackup time >/dev/null
fi

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

# The peer step, run by the driver as "peers.sh STEP TREE" inside the tree's root.
cat >"$results/peers.sh" <<'PEERS'
#!/usr/bin/env bash
set -euo pipefail
step=$1 tree=$2
peers=$ZARN_ROOT/peers
export RESTIC_REPOSITORY=$peers/restic RESTIC_PASSWORD=bench-password
export BORG_REPO=$peers/borg BORG_PASSPHRASE=bench-password BORG_BASE_DIR=$peers/borg-home
export XDG_CACHE_HOME=$peers/cache BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
# timed NAME COMMAND...: "NAME_seconds", "NAME_peak_kib" and "NAME_cpu_seconds" lines.
timed() {
  local name=$1 out
  shift
  out=$(mktemp)
  if ! /usr/bin/time -f '%e %M %U %S' -o "$out" "$@" >/dev/null 2>"$out.err"; then
    echo "$name failed:" >&2
    tail -n 5 "$out.err" >&2
    rm -f "$out" "$out.err"
    return 1
  fi
  awk -v n="$name" '{ printf "%s_seconds: %s\n%s_peak_kib: %s\n%s_cpu_seconds: %.2f\n", n, $1, n, $2, n, $3 + $4 }' "$out"
  rm -f "$out" "$out.err"
}
uses() { [[ " $BENCH_PEERS " == *" $1 "* ]]; }
case $step in
  first)
    mkdir -p "$peers"
    if uses restic; then
      restic init >/dev/null
      timed restic_first restic backup --quiet "$tree"
    fi
    if uses borg; then
      borg init --encryption=repokey >/dev/null 2>&1
      timed borg_first borg create "::first" "$tree"
    fi
    ;;
  restore)
    target=$peers/restored
    mkdir -p "$target/restic" "$target/borg"
    if uses restic; then timed restic_restore restic restore latest --target "$target/restic"; fi
    if uses borg; then (cd "$target/borg" && timed borg_restore borg extract "::first"); fi
    rm -rf "$target"
    ;;
  incremental*)
    if uses restic; then timed "restic_$step" restic backup --quiet "$tree"; fi
    if uses borg; then timed "borg_$step" borg create "::$step" "$tree"; fi
    ;;
esac
PEERS
chmod +x "$results/peers.sh"

# run_tree LABEL FILES SIZE-OPTION SIZE: one tree in its own root (a subshell: its end stops
# the programs and removes the root); the report goes to $results/LABEL.
run_tree() (
  local label=$1 files=$2 size_option=$3 size_value=$4
  sandbox_begin
  local user=bench password
  password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  sandbox_start_server "$user" "$password" -1 0
  local server_pid=${sandbox_pids[-1]}
  sandbox_install >/dev/null
  sandbox_start_filter
  sandbox_start_engine /f
  local engine_pid=${sandbox_pids[-1]}

  echo "== $label: $files files ($size_option $size_value)"
  export BENCH_PEERS=$peer_tools
  local status=0
  "$driver" --user "$user" --tree "$ZARN_ROOT/home/bench/tree" --files "$files" \
    "$size_option" "$size_value" --change-percent 1 --incrementals "$incrementals" \
    --restore "$restore" --engine-pid "$engine_pid" --server-pid "$server_pid" --idle-seconds 20 \
    --peer-command "$results/peers.sh" < <(echo "$password") >"$results/$label" &
  sandbox_pids+=($!)
  wait "${sandbox_pids[-1]}" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$results/$label"
    echo "the driver failed ($status)" >&2
    sandbox_show_log >&2
  fi
  exit "$status"
)

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "restic $(restic version | awk '{ print $2 }'), borg $(borg --version | awk '{ print $2 }')"
for scenario in "${scenarios[@]}"; do
  case $scenario in
    big) run_tree big 10000 --total-bytes $((1 << 30)) ;;
    mid) run_tree mid 2500 --total-bytes $((256 << 20)) ;;
    small10k) run_tree small10k 10000 --file-bytes 1024:4096 ;;
    small50k) run_tree small50k 50000 --file-bytes 1024:4096 ;;
    small200k) run_tree small200k 200000 --file-bytes 1024:4096 ;;
  esac
done

# value LABEL KEY; median_of LABEL PREFIX SUFFIX: the median of PREFIX<n>SUFFIX over the
# incremental runs.
value() { awk -v k="$2:" '$1 == k { print $2 }' "$results/$1"; }
median_of() {
  local n
  for ((n = 1; n <= incrementals; n++)); do value "$1" "$2$n$3"; done |
    sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}

# row TITLE OURS RESTIC BORG [OURS-PEAK RESTIC-PEAK BORG-PEAK ENGINE-CPU SERVER-CPU]
row() {
  awk -v t="$1" -v o="$2" -v r="$3" -v b="$4" -v om="${5:-}" -v rm="${6:-}" -v bm="${7:-}" \
    -v ec="${8:-}" -v sc="${9:-}" 'BEGIN {
      if (o == "") exit
      rr = r > 0 ? sprintf("%5.1fx", o / r) : "   - "
      br = b > 0 ? sprintf("%5.1fx", o / b) : "   - "
      printf "| %-44s | %8.2f s | %8.2f s | %8.2f s | %s | %s | %6.0f | %6.0f | %6.0f | %7.2f | %7.2f |\n",
        t, o, r, b, rr, br, om / 1024, rm / 1024, bm / 1024, ec, sc
    }'
}

echo
echo "| work | ours | restic | borg | ours/restic | ours/borg | peak MiB ours | restic | borg | engine cpu s | server cpu s |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for label in big mid small10k small50k small200k; do
  [ -f "$results/$label" ] || continue
  files=$(value "$label" files)
  mib=$(awk -v b="$(value "$label" total_bytes)" 'BEGIN { printf "%.0f", b / 1048576 }')
  what="$files files, $mib MiB"
  row "first backup, $what" "$(value "$label" first_seconds)" \
    "$(value "$label" restic_first_seconds)" "$(value "$label" borg_first_seconds)" \
    "$(value "$label" first_engine_peak_kib)" "$(value "$label" restic_first_peak_kib)" \
    "$(value "$label" borg_first_peak_kib)" "$(value "$label" first_engine_cpu_seconds)" \
    "$(value "$label" first_server_cpu_seconds)"
  row "restore, $what" "$(value "$label" restore_seconds)" \
    "$(value "$label" restic_restore_seconds)" "$(value "$label" borg_restore_seconds)" \
    "$(value "$label" restore_engine_peak_kib)" "$(value "$label" restic_restore_peak_kib)" \
    "$(value "$label" borg_restore_peak_kib)" "$(value "$label" restore_engine_cpu_seconds)" \
    "$(value "$label" restore_server_cpu_seconds)"
  row "incremental 1 % changed (median), $what" "$(median_of "$label" incremental _seconds)" \
    "$(median_of "$label" restic_incremental _seconds)" \
    "$(median_of "$label" borg_incremental _seconds)" \
    "$(median_of "$label" incremental _engine_peak_kib)" \
    "$(median_of "$label" restic_incremental _peak_kib)" \
    "$(median_of "$label" borg_incremental _peak_kib)" \
    "$(median_of "$label" incremental _engine_cpu_seconds)" \
    "$(median_of "$label" incremental _server_cpu_seconds)"
done
echo
for label in big mid small10k small50k small200k; do
  [ -f "$results/$label" ] || continue
  echo "idle engine after the $label runs:" \
    "$(value "$label" idle_engine_cpu_percent) % of one core over 20 s"
done
echo "goals: first backup of big at most 1.5x restic; small files at most 2x restic and linear;"
echo "restore at most 1.5x restic; incremental at most restic; peak memory under 100 MiB"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
