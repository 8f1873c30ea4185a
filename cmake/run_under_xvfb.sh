#!/usr/bin/env bash
# Runs a GUI test program on a display of its own: Xvfb through xvfb-run, the X11 back end of
# GTK, no accessibility bus. Parallel runs start their search for a free display at a random
# number so that they rarely race for the same one. At GDK_SCALE=2 the screen doubles, so that
# windows keep the logical room they have at 1x. ZARN_XVFB_SCREEN (WIDTHxHEIGHT) sets another
# size, for the checks that every window fits a small screen.
set -euo pipefail
screen=${ZARN_XVFB_SCREEN:-1280x1024}
[ "${GDK_SCALE:-1}" = 2 ] && [ -z "${ZARN_XVFB_SCREEN:-}" ] && screen=2560x2048
exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 ${screen}x24 -nolisten tcp" \
  env GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_THEME=Adwaita "$@"
