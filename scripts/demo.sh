#!/usr/bin/env bash
# The main job: a backup and a restore against the bundled reference server, in a temporary root.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
build_log=$(mktemp)
echo "Building (this takes a few minutes the first time)..."
# Only what the demonstration runs; the tests are the test command's.
if ! "$here/scripts/build.sh" --only demo_programs > "$build_log" 2>&1; then
  tail -n 40 "$build_log"
  echo "The build failed; the whole log is in $build_log" >&2
  exit 1
fi
rm -f "$build_log"
# Reference server, installation, filter daemon and engine in a temporary system root; a backup,
# a change, an incremental backup, a restore of the first version and the comparison. The engine
# runs as root, as the package runs it, and the installation gives its folders to root and group
# zarn: run by another user, the demonstration asks sudo for root.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo --preserve-env=ZARN_BUILD_DIR,ZARN_DEMO_TIMEOUT)
"${as_root[@]}" "$here/testing/demo/run_demo.sh"
