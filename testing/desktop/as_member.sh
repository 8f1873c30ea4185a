#!/usr/bin/env bash
# COMMAND as the member of desktop_begin, on the display that the caller (xvfb-run) opened:
#   as_member.sh COMMAND [ARG...]
source "$(dirname "$0")/desktop.sh"
desktop_as_member "$@"
