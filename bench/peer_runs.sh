# Sourced by the end-to-end benchmark scripts. For those that set our client beside other
# programs (compare_peers.sh, compare_releases.sh): one tree in a temporary system root of its
# own (testing/demo/sandbox.sh) with the real programs (the reference server, zarninstall,
# zarnfilter and the engine, zarnsvc /f), timed by backup_e2e_bench, which runs the peer step
# (restic, borg) on the same tree after each of our steps; for every one, the report readers.
#
# The caller sources testing/demo/sandbox.sh first and sets:
#   driver        the backup_e2e_bench program
#   results       the folder that takes one report per tree (see peer_runs_tree) and peers.sh
#   incrementals  incremental runs per tree
#   restore       1 to time a restore of the first backup, 0 to leave it out
#   peer_tools    the peers, among "restic borg" (may be empty)
#   idle_seconds  how long the idle engine is watched at the end (0: not at all)
#
#   peer_runs_write_step                  writes $results/peers.sh, the peer step
#   peer_runs_tree LABEL FILES SIZE-OPTION SIZE [BUILD]
#                                         one tree; the driver's "key: value" lines go to
#                                         $results/LABEL. BUILD: the build whose programs run
#                                         (default: sandbox.sh's)
#   peer_runs_value LABEL KEY             a value of a report
#   peer_runs_median LABEL PREFIX SUFFIX  the median of PREFIX<n>SUFFIX over the incremental runs

# The peer step, run by the driver as "peers.sh STEP TREE" inside the tree's root. Each peer has
# its own encrypted repository on the same disk.
peer_runs_write_step() {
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
}

# A subshell: its end stops the programs and removes the root.
peer_runs_tree() (
  local label=$1 files=$2 size_option=$3 size_value=$4
  build=${5:-$build}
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
  # In the background, so that a signal reaches the traps at once and stops the driver too.
  "$driver" --user "$user" --tree "$ZARN_ROOT/home/bench/tree" --files "$files" \
    "$size_option" "$size_value" --change-percent 1 --incrementals "$incrementals" \
    --restore "$restore" --engine-pid "$engine_pid" --server-pid "$server_pid" \
    --idle-seconds "$idle_seconds" --peer-command "$results/peers.sh" \
    < <(echo "$password") >"$results/$label" &
  sandbox_pids+=($!)
  wait "${sandbox_pids[-1]}" || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$results/$label"
    echo "the driver failed ($status)" >&2
    sandbox_show_log >&2
  fi
  exit "$status"
)

peer_runs_value() { awk -v k="$2:" '$1 == k { print $2 }' "$results/$1"; }

peer_runs_median() {
  local n
  for ((n = 1; n <= incrementals; n++)); do peer_runs_value "$1" "$2$n$3"; done |
    sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'
}
