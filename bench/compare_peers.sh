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
idle_seconds=20
# shellcheck source=peer_runs.sh
source "$here/bench/peer_runs.sh"
peer_runs_write_step

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "restic $(restic version | awk '{ print $2 }'), borg $(borg --version | awk '{ print $2 }')"
for scenario in "${scenarios[@]}"; do
  case $scenario in
    big) peer_runs_tree big 10000 --total-bytes $((1 << 30)) ;;
    mid) peer_runs_tree mid 2500 --total-bytes $((256 << 20)) ;;
    small10k) peer_runs_tree small10k 10000 --file-bytes 1024:4096 ;;
    small50k) peer_runs_tree small50k 50000 --file-bytes 1024:4096 ;;
    small200k) peer_runs_tree small200k 200000 --file-bytes 1024:4096 ;;
  esac
done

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
  files=$(peer_runs_value "$label" files)
  mib=$(awk -v b="$(peer_runs_value "$label" total_bytes)" 'BEGIN { printf "%.0f", b / 1048576 }')
  what="$files files, $mib MiB"
  for step in first restore; do
    title=restore
    [ $step = restore ] || title="first backup"
    row "$title, $what" \
      "$(peer_runs_value "$label" ${step}_seconds)" \
      "$(peer_runs_value "$label" restic_${step}_seconds)" \
      "$(peer_runs_value "$label" borg_${step}_seconds)" \
      "$(peer_runs_value "$label" ${step}_engine_peak_kib)" \
      "$(peer_runs_value "$label" restic_${step}_peak_kib)" \
      "$(peer_runs_value "$label" borg_${step}_peak_kib)" \
      "$(peer_runs_value "$label" ${step}_engine_cpu_seconds)" \
      "$(peer_runs_value "$label" ${step}_server_cpu_seconds)"
  done
  row "incremental 1 % changed (median), $what" "$(peer_runs_median "$label" incremental _seconds)" \
    "$(peer_runs_median "$label" restic_incremental _seconds)" \
    "$(peer_runs_median "$label" borg_incremental _seconds)" \
    "$(peer_runs_median "$label" incremental _engine_peak_kib)" \
    "$(peer_runs_median "$label" restic_incremental _peak_kib)" \
    "$(peer_runs_median "$label" borg_incremental _peak_kib)" \
    "$(peer_runs_median "$label" incremental _engine_cpu_seconds)" \
    "$(peer_runs_median "$label" incremental _server_cpu_seconds)"
done
echo
for label in big mid small10k small50k small200k; do
  [ -f "$results/$label" ] || continue
  echo "idle engine after the $label runs:" \
    "$(peer_runs_value "$label" idle_engine_cpu_percent) % of one core over 20 s"
done
echo "goals: first backup of big at most 1.5x restic; small files at most 2x restic and linear;"
echo "restore at most 1.5x restic; incremental at most restic; peak memory under 100 MiB"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
