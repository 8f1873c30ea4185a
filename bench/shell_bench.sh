#!/usr/bin/env bash
# The extension's benchmark on a display of its own (see shell_bench.cpp).
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" shell_bench >&2 || exit
build=${ZARN_BUILD_DIR:-$here/build}
exec "$here/cmake/run_under_xvfb.sh" "$build/bench/shell_bench" "$@"
