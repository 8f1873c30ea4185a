#!/usr/bin/env bash
# Pictures of the configuration program's main window, each of its tabs and its questions, with
# canned sets and folders, for a person to review: build/screenshots/conf/*.png at 1x and
# build/screenshots/conf/2x/*.png at GDK_SCALE=2. As root the program runs in a canned file
# system (scripts/canned_root.sh), so the paths it shows are not this machine's.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/build.sh" conf_screenshots >/dev/null
build=${ZARN_BUILD_DIR:-$here/build}
out=$build/screenshots/conf
rm -rf "$out"
mkdir -p "$out/2x"
for scale in 1 2; do
  folder=$out
  [ "$scale" = 2 ] && folder=$out/2x
  if [ "$(id -u)" -eq 0 ]; then
    # The folder tree pictures a canned home and nothing of this machine.
    GDK_SCALE=$scale "$here/scripts/canned_root.sh" "$folder" "$build/testing/conf_check/conf_screenshots"
    continue
  fi
  # Not under /tmp, whose folders the black list leaves out.
  root=$(mktemp -d "$build/conf-shots.XXXXXX")
  ZARN_ROOT=$root GDK_SCALE=$scale GTK_THEME=Adwaita "$here/cmake/run_under_xvfb.sh" \
    "$build/testing/conf_check/conf_screenshots" "$folder" || status=$?
  rm -rf "$root"
  [ "${status:-0}" -eq 0 ] || exit "$status"
done
ls "$out"/*.png "$out"/2x/*.png
