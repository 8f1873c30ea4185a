#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
build=${ZARN_BUILD_DIR:-$here/build}
cd "$build"
ctest --output-on-failure --timeout 300 -j"$(nproc)"
