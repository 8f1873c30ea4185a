#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
build=${ZARN_BUILD_DIR:-$here/build}
# The end-to-end checks set the system up as the package does (folders of root and group zarn,
# members made in a private mount namespace), which takes root: run by another user, the tests
# ask sudo for it, and what they leave in the build folder goes back to that user at the end.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo --preserve-env=TZ)
  trap 'sudo chown -R -h --from=0 "$(id -u):$(id -g)" "$build"' EXIT
fi
cd "$build"
mkdir -p Testing
log=$build/Testing/ctest.log
: >"$log"

# CTest pads every result line to the longest test name, and a parameter's printed bytes make a
# few names 300 characters long. The screen gets one short line per result instead ("12/933
# Passed 0.05 s Name", the name without its parameter's print-out) and, unchanged, every other
# line (a failure's output, the summary); the whole output goes to $log.
compact() {
  awk '
    match($0, /^ *Start +[0-9]+: /) { next }
    match($0, /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /) {
      head = substr($0, 1, RLENGTH); rest = substr($0, RLENGTH + 1)
      split(head, part, " ")
      seconds = ""
      if (match(rest, / +[0-9.]+ sec$/)) {
        seconds = substr(rest, RSTART, RLENGTH); rest = substr(rest, 1, RSTART - 1)
        gsub(/^ +| sec$/, "", seconds)
      }
      status = ""
      if (match(rest, / \.+ *(\*\*\*)?[^.]*$/) || match(rest, / +(\*\*\*)?[^ ]+$/)) {
        status = substr(rest, RSTART); rest = substr(rest, 1, RSTART - 1)
        gsub(/^[ .*]+/, "", status)
      }
      sub(/ +# GetParam\(\) = .*/, "", rest)
      printf "%7s %-6s %6s s  %s\n", part[1], status, seconds, rest
      fflush()
      next
    }
    { print; fflush() }'
}
run_ctest() {
  local status
  set +e
  "${as_root[@]}" ctest "$@" 2>&1 | tee -a "$log" | compact
  status=${PIPESTATUS[0]}
  set -e
  return "$status"
}

# Every suite once, in a zone far from UTC: what the programs show and store must not lean on the
# machine's zone, and where local time and UTC are mixed up a zone nine hours away shows it (on a
# machine in UTC the two are the same). ZARN_TEST_TZ picks another (America/New_York, behind UTC
# and with summer time, is worth a run by hand).
export TZ=${ZARN_TEST_TZ:-Asia/Tokyo}
echo "Time zone of the tests: $TZ"
# The end-to-end checks run the real engine, filter daemon and server beside everything else; on a
# loaded machine one can still miss a moment. A failure shows its output, and the failed tests
# run once more on their own: a real fault fails twice.
run_ctest --output-on-failure --timeout 300 -j"$(nproc)" ||
  { echo "Running the failed tests once more"; run_ctest --output-on-failure --timeout 300 --rerun-failed; }
