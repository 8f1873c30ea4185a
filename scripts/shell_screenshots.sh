#!/usr/bin/env bash
# Pictures of the file-manager extension's menu and windows with canned data, for a person to
# review: build/screenshots/shell/*.png at 1x and build/screenshots/shell/2x/*.png at GDK_SCALE=2.
# As root the program runs in a canned file system (scripts/canned_root.sh), so that the folder
# browser shows nothing of this machine.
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
  if [ "$(id -u)" -eq 0 ]; then
    # The folder browser pictures a canned home and nothing of this machine.
    GDK_SCALE=$scale "$here/scripts/canned_root.sh" "$folder" "$build/testing/shell_check/shell_screenshots"
    continue
  fi
  # Elsewhere the browser opens on a canned home below a temporary root.
  root=$(mktemp -d)
  ZARN_ROOT=$root HOME=$root/home/alice GDK_SCALE=$scale "$here/cmake/run_under_xvfb.sh" \
    "$build/testing/shell_check/shell_screenshots" "$folder" || status=$?
  rm -rf "$root"
  [ "${status:-0}" -eq 0 ] || exit "$status"
done
ls "$out"/*.png "$out"/2x/*.png
