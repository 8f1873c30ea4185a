#!/usr/bin/env bash
# Pictures of the file-manager extension's menu and windows with canned data, for a person to
# review: build/screenshots/shell/*.png at 1x and build/screenshots/shell/2x/*.png at GDK_SCALE=2.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" shell_screenshots >/dev/null
build=${ZARN_BUILD_DIR:-$here/build}
out=$build/screenshots/shell
rm -rf "$out"
mkdir -p "$out/2x"
for scale in 1 2; do
  folder=$out
  [ "$scale" = 2 ] && folder=$out/2x
  root=$(mktemp -d)
  ZARN_ROOT=$root GDK_SCALE=$scale "$here/cmake/run_under_xvfb.sh" \
    "$build/testing/shell_check/shell_screenshots" "$folder" || status=$?
  rm -rf "$root"
  [ "${status:-0}" -eq 0 ] || exit "$status"
done
ls "$out"/*.png "$out"/2x/*.png
