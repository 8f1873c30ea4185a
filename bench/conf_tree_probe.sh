#!/usr/bin/env bash
# Runs conf_tree_probe (see its header) in a temporary root beside the build, under Xvfb. The
# probe's folders are made on the first run and kept in build/conf-tree-probe for the next.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" conf_tree_probe >&2
build=${ZARN_BUILD_DIR:-$here/build}
root=$build/conf-tree-probe
mkdir -p "$root/top"
ZARN_ROOT=$root "$here/cmake/run_under_xvfb.sh" "$build/bench/conf_tree_probe" "$root/top" </dev/null
