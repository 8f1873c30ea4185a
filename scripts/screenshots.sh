#!/usr/bin/env bash
# Pictures of every window, dialog and state of the status program, for a person to review:
# build/screenshots/*.png at 1x and build/screenshots/2x/*.png at GDK_SCALE=2. The program runs
# under Xvfb against the demo's programs (reference server, engine, filter daemon) in a temporary
# root, so the states shown are real; the history window shows a canned week with the paths of a
# user's machine. The README's pictures are two of them, copied to docs/screenshots/ by every run
# (commit them with the change that altered the windows).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" status_screenshots config_screenshots shell_screenshots conf_screenshots \
  >/dev/null
build=${ZARN_BUILD_DIR:-$here/build}
out=$build/screenshots
rm -rf "$out"
mkdir -p "$out/2x"

shoot() {  # output folder, scale, program (below build/testing), account quota (KB), encryption
  (
    source "$here/testing/demo/sandbox.sh"
    sandbox_begin
    user=demo
    password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
    sandbox_start_server "$user" "$password" "$4" "$5"
    sandbox_install
    sandbox_start_filter
    sandbox_start_engine /f
    sandbox_user_session
    echo "$password" | ZARN_SHOTS_USER=$user GDK_SCALE=$2 \
      "$here/cmake/run_under_xvfb.sh" "$build/testing/$3" "$1"
  )
}
shoot "$out" 1 status_check/status_screenshots 1024 0
shoot "$out/2x" 2 status_check/status_screenshots 1024 0
# The configuration program: the wizard against an account whose encryption is not decided yet.
shoot "$out" 1 config_check/config_screenshots 1048576 2
shoot "$out/2x" 2 config_check/config_screenshots 1048576 2
ls "$out"/*.png "$out"/2x/*.png
cp "$out/status_backing_up.png" "$out/history.png" "$here/docs/screenshots/"

# The file-manager extension's windows (a script of their own).
"$here/scripts/shell_screenshots.sh"

# The configuration program's windows (a script of their own).
"$here/scripts/conf_screenshots.sh"
