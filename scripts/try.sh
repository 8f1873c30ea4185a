#!/usr/bin/env bash
# The programs with windows, without installing the package: the whole system in a temporary
# root, set up as the package sets it up (testing/desktop/desktop.sh): the bundled reference
# server with an account made up for this run, the filter daemon, the engine as the registered
# service, the configuration program and the file-manager extension registered. On your display
# the configuration program (its first-run wizard) and the status program (its tray icon) run as
# you, a member of group zarn inside this script's private mount namespace, with a home of sample
# files below the root; commands typed here open the file manager's right-click menu and more.
# Without a display they run on Xvfb and a picture of each window goes to build/try/. Quitting
# (q, end of input, Ctrl-C) stops everything and removes the root.
#
# The engine runs as root, so the script asks sudo for root once it has built.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${ZARN_BUILD_DIR:-$here/build}

if [ "${1:-}" != --built ]; then
  "$here/scripts/install-deps.sh"
  echo "Building (this takes a few minutes the first time)..."
  build_log=$(mktemp)
  if ! "$here/scripts/build.sh" zarn_sample_home >"$build_log" 2>&1; then
    tail -n 40 "$build_log"
    echo "The build failed; the whole log is in $build_log" >&2
    exit 1
  fi
  rm -f "$build_log"
  if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=DISPLAY,XAUTHORITY,ZARN_BUILD_DIR "$0" --built
  fi
fi

source "$here/testing/desktop/desktop.sh"
programs=$build/windows_progs
zarnconf=$programs/brivane_configuration/zarnconf
zarnstat=$programs/brivane_status/zarnstat
explorer=$programs/brivane_shell/host/explorer.exe

# Pictures of the windows on a display of their own (run under Xvfb by the part below).
if [ "${2:-}" = --pictures ]; then
  out=$3
  window_pids=()
  trap 'kill "${window_pids[@]}" 2>/dev/null || true' EXIT
  picture() {  # title, file: waits up to 60 s for a window of that title, then lets it draw
    local id
    for _ in $(seq 1 120); do
      id=$(xwininfo -root -tree | awk -v t="\"$1\":" 'index($0, t) { print $1; exit }')
      if [ -n "$id" ]; then
        sleep 1
        import -window "$id" "$out/$2.png" && echo "  $out/$2.png"
        return 0
      fi
      sleep 0.5
    done
    echo "  no window \"$1\" came" >&2
  }
  desktop_as_member "$zarnstat" 2>/dev/null & window_pids+=($!)
  desktop_as_member "$zarnconf" 2>/dev/null & window_pids+=($!)
  picture "Zarn Remote Backup Configuration Wizard" wizard
  picture "Zarn Remote Backup (1.6.4.6) - Status" status_window
  # A desktop's notification area: the status program's icon goes into it.
  trayer --edge top --align right --widthtype request --height 24 2>/dev/null & window_pids+=($!)
  sleep 2
  picture panel tray_icon
  # Nothing is backed up yet: the file manager's restore action says so.
  desktop_as_member "$explorer" --restore "$ZARN_CHECK_HOME/Documents" 2>/dev/null & window_pids+=($!)
  picture "Zarn Remote Backup" file_manager_restore
  import -window root "$out/screen.png" && echo "  $out/screen.png"
  exit 0
fi

sandbox_enter_namespace "$0" --built
member=${SUDO_USER:-}
[ -n "$member" ] && [ "$member" != root ] || member=zarnuser
# Your X cookie, read before your home moves below the root.
if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ "$member" != zarnuser ]; then
  XAUTHORITY=$(getent passwd "$member" | cut -d: -f6)/.Xauthority
  export XAUTHORITY
fi
export ZARN_CHECK_USER=$member
desktop_begin "$member"
desktop_start_system 1048576 2
sandbox_start_service
"$build/testing/desktop/zarn_sample_home" --user "$ZARN_CHECK_USER" --member "$member" \
  --home "$ZARN_CHECK_HOME" <"$ZARN_CHECK_PASSWORD_FILE"
password=$(cat "$ZARN_CHECK_PASSWORD_FILE")

if [ -z "${DISPLAY:-}" ] || ! timeout 10 import -window root -crop 1x1+0+0 null: 2>/dev/null; then
  out=$build/try
  rm -rf "$out" && mkdir -p "$out"
  echo "No display: the programs run on Xvfb; pictures of their windows:"
  "$sandbox_here/cmake/run_under_xvfb.sh" "$0" --built --pictures "$out"
  exit 0
fi

log=$ZARN_ROOT/windows.log
start() {  # program, arguments: as you, in the background
  desktop_as_member "$@" >>"$log" 2>&1 &
  sandbox_pids+=($!)
}
start "$zarnstat"
start "$zarnconf"
documents=$ZARN_CHECK_HOME/Documents
cat <<EOF

Zarn Remote Backup runs in the temporary root $ZARN_ROOT; quitting removes it.
  The account on the bundled reference server: user "$member", password "$password"
  Your home there: $ZARN_CHECK_HOME (Documents, Pictures, Music, Desktop)

On your display:
  - the configuration program's first-run wizard: log in with that account, keep the built-in
    key (or choose a key of your own), keep the recommended sets, choose a schedule and "start
    my initial backup right now", then Finish;
  - the status program, as an icon in the notification area (its window where the desktop has
    none): it shows the backup under way; "Start Backup" backs up again.

Type a command and Enter:
  e  change Documents/notes.txt (the next backup keeps a new version of it)
  r  right-click Documents/notes.txt: the file manager's menu at the mouse pointer, with
     "Restore Previous Version" once it is backed up; pick a version, then Restore or Copy To
  f  right-click the Documents folder ("Restore Files in Folder")
  c  open the configuration program again (after the wizard, its main window)
  q  quit
EOF
while read -r -p "> " command; do
  case "$command" in
    e) echo "Changed at $(date +%T)" >>"$documents/notes.txt" && echo "  $documents/notes.txt changed" ;;
    r) start "$explorer" "$documents/notes.txt" ;;
    f) start "$explorer" "$documents" ;;
    c) start "$zarnconf" ;;
    q) break ;;
    *) echo "  e, r, f, c or q" ;;
  esac
done
echo "Stopping everything and removing $ZARN_ROOT"
