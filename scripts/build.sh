#!/usr/bin/env bash
# Configures (once) and builds into build/ (or $ZARN_BUILD_DIR) what the tests run, and any
# target named besides (a benchmark, a screenshot program):  scripts/build.sh [TARGET...]
# or only the targets named:                                  scripts/build.sh --only TARGET...
# ZARN_DEBUG_INFO=OFF at the first configure leaves out the debug information (CI); ZARN_BUILD_JOBS
# caps the parallel jobs (default: one per core).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$here/build}
targets=(all)
if [ "${1:-}" = --only ]; then
  shift
  targets=()
  [ $# -gt 0 ] || { echo "usage: scripts/build.sh --only TARGET..." >&2; exit 2; }
fi
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  # Rebuilds in several work trees share one compiler cache when it is there.
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARN_DEBUG_INFO="${ZARN_DEBUG_INFO:-ON}" "${launcher[@]}" >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" "$@" -- -j"${ZARN_BUILD_JOBS:-$(nproc)}"
