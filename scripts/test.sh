#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
build=${ZARN_BUILD_DIR:-$here/build}
cd "$build"
# The end-to-end checks run the real engine, filter daemon and server beside everything else; on a
# loaded machine one can still miss a moment. A failure shows its output, and the failed tests
# run once more on their own: a real fault fails twice.
ctest --output-on-failure --timeout 300 -j"$(nproc)" ||
  { echo "Running the failed tests once more"; ctest --output-on-failure --timeout 300 --rerun-failed; }
