#!/usr/bin/env bash
# This build beside the previous release (and any other commits) and restic, on the same trees
# in one sitting, every program pinned to the same two cores. Each earlier commit is built once
# in a git work tree of its own in a cache folder (never in this clone's build); every build's
# programs are driven by this build's backup_e2e_bench (through bench/peer_runs.sh, as
# compare_peers.sh does), and restic backs up each tree after us.
#
#   bench/compare_releases.sh [SCENARIO...]        (default: small10k mixed256)
#     small10k   10,000 files of 1-4 KiB: first backup, restore, 1 % changed
#     mixed256   256 MiB in 2,500 files (log-uniform sizes): the same
# Settings: ZARN_BUILD_DIR (default build/), ZARN_BENCH_TMP (the roots, and each earlier
# commit's work tree and build below zarn-release-REV, kept between runs; default /tmp),
# BENCH_RELEASES (the earlier commits, default the previous release d9da6c5; "d9da6c5 main"
# adds main as it is), BENCH_ROUNDS (trees per build
# and scenario, default 3; the medians are shown), BENCH_INCREMENTALS (incremental runs per
# tree, default 1), BENCH_CPUS (default 0,1), ZARN_BUILD_JOBS (default 3).
#
# Prints per step and build the engine's processor time per file (per changed file for the
# incremental run), its total, the wall time, restic's wall time and the ratio of the two.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
export ZARN_BUILD_JOBS=${ZARN_BUILD_JOBS:-3}
"$here/scripts/build.sh" backup_e2e_bench >&2
# shellcheck source=../testing/demo/sandbox.sh
source "$here/testing/demo/sandbox.sh"
export TMPDIR=${ZARN_BENCH_TMP:-/tmp}
read -r -a releases <<<"${BENCH_RELEASES:-d9da6c5}"
rounds=${BENCH_ROUNDS:-3}
cpus=${BENCH_CPUS:-0,1}
driver=$build/bench/backup_e2e_bench
incrementals=${BENCH_INCREMENTALS:-1}
restore=1
peer_tools=restic
idle_seconds=0

scenarios=()
for arg in "$@"; do
  case $arg in
    small10k | mixed256) scenarios+=("$arg") ;;
    *) echo "unknown argument $arg" >&2; exit 2 ;;
  esac
done
[ ${#scenarios[@]} -gt 0 ] || scenarios=(small10k mixed256)

sandbox_require_programs "$driver"
if ! command -v restic >/dev/null || [ ! -x /usr/bin/time ] || ! command -v taskset >/dev/null; then
  echo "installing restic, time and util-linux from Debian"
  apt-get install -y restic time util-linux >/dev/null
fi

# Each earlier commit: its own work tree and build, made once.
declare -A build_dir=([this]=$build)
builds=()
for release in "${releases[@]}"; do
  rev=$(git -C "$here" rev-parse --short "$release^{commit}")
  cache=$TMPDIR/zarn-release-$rev
  if [ ! -d "$cache/src" ]; then
    mkdir -p "$cache"
    git -C "$here" worktree add --detach "$cache/src" "$rev" >&2
  fi
  if [ ! -f "$cache/build/build.ninja" ]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$cache/src" -B "$cache/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "${launcher[@]}" >/dev/null
  fi
  cmake --build "$cache/build" --target zarnsvc zarninstall zarnfilter zarn_reference_server \
    -- -j"$ZARN_BUILD_JOBS" >&2
  build_dir[$rev]=$cache/build
  builds+=("$rev")
done
builds+=(this)

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
# shellcheck source=peer_runs.sh
source "$here/bench/peer_runs.sh"
peer_runs_write_step

# Everything from here on (the programs, the driver, restic) inherits the two cores.
taskset -cp "$cpus" $$ >/dev/null
echo "machine: $(nproc) cores, runs pinned to cores $cpus, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo "earlier: ${builds[*]:0:${#builds[@]}-1}; this build: $(git -C "$here" rev-parse --short HEAD)$(
  git -C "$here" diff --quiet HEAD -- windows_progs || echo ' with changes')"
echo "restic $(restic version | awk '{ print $2 }')"
# Rounds outside, builds inside: a change in the machine's load falls on both alike.
for ((round = 1; round <= rounds; round++)); do
  for scenario in "${scenarios[@]}"; do
    for which in "${builds[@]}"; do
      label=${scenario}_${which}_$round
      case $scenario in
        small10k) peer_runs_tree "$label" 10000 --file-bytes 1024:4096 "${build_dir[$which]}" ;;
        mixed256) peer_runs_tree "$label" 2500 --total-bytes $((256 << 20)) "${build_dir[$which]}" ;;
      esac
    done
  done
done

# figure SCENARIO BUILD STEP: "engine-cpu-s wall-s restic-wall-s files" of one tree per line.
figure() {
  local scenario=$1 which=$2 step=$3 label files engine wall peer
  for ((round = 1; round <= rounds; round++)); do
    label=${scenario}_${which}_$round
    [ -f "$results/$label" ] || continue
    case $step in
      first)
        files=$(peer_runs_value "$label" files)
        engine=$(peer_runs_value "$label" first_engine_cpu_seconds)
        wall=$(peer_runs_value "$label" first_seconds)
        peer=$(peer_runs_value "$label" restic_first_seconds) ;;
      restore)
        files=$(peer_runs_value "$label" restore_files)
        engine=$(peer_runs_value "$label" restore_engine_cpu_seconds)
        wall=$(peer_runs_value "$label" restore_seconds)
        peer=$(peer_runs_value "$label" restic_restore_seconds) ;;
      incremental)
        files=$(peer_runs_value "$label" changed_files)
        engine=$(peer_runs_median "$label" incremental _engine_cpu_seconds)
        wall=$(peer_runs_median "$label" incremental _seconds)
        peer=$(peer_runs_median "$label" restic_incremental _seconds) ;;
    esac
    echo "${engine:-nan} ${wall:-nan} ${peer:-nan} ${files:-0}"
  done
}

# The median of each of the four columns over the rounds ("nan" where no round has one).
medians() {
  local data column
  data=$(cat)
  for column in 1 2 3 4; do
    awk -v c="$column" 'NF && $c != "nan" { print $c }' <<<"$data" | sort -g |
      awk '{ v[NR] = $1 } END { print NR ? v[int((NR + 1) / 2)] : "nan" }'
  done | paste -sd' '
}

echo
echo "Medians of $rounds trees per build (incremental: per changed file)."
echo "| work | build | engine cpu µs/file | engine cpu s | wall s | restic wall s | wall / restic |"
echo "|---|---|---|---|---|---|---|"
for scenario in "${scenarios[@]}"; do
  case $scenario in
    small10k) what="10,000 files of 1-4 KiB" ;;
    mixed256) what="256 MiB in 2,500 files" ;;
  esac
  for step in first restore incremental; do
    case $step in
      first) title="first backup" ;;
      restore) title="restore" ;;
      incremental) title="incremental 1 % changed" ;;
    esac
    for which in "${builds[@]}"; do
      figure "$scenario" "$which" "$step" | medians |
        awk -v t="$title, $what" -v b="$which" '{
          per = ($4 > 0 && $1 != "nan") ? sprintf("%.0f", 1e6 * $1 / $4) : "-"
          ratio = ($3 != "nan" && $3 > 0 && $2 != "nan") ? sprintf("%.2fx", $2 / $3) : "-"
          printf "| %s | %s | %s | %s | %s | %s | %s |\n", t, b, per, $1, $2, $3, ratio
        }'
    done
  done
done
echo "goals: engine cpu per file at or below the previous release's (${builds[0]}); wall time toward 1.5x restic"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
