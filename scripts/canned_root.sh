#!/usr/bin/env bash
# Runs a picture-taking program of the build on Xvfb inside a small canned file system instead of
# the machine's, so that the folder trees it pictures show nothing of the machine it runs on: a
# private mount namespace whose root holds the machine's /usr, /etc, /dev and /sys, its own
# /proc, a fresh /tmp and /var, and the home /home/alice (HOME). The system root (ZARN_ROOT) is
# that root. Needs root; the pictures go to OUTPUT_FOLDER.
#   scripts/canned_root.sh OUTPUT_FOLDER PROGRAM     (PROGRAM takes its output folder as argument)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$1 program=$2
if [ -z "${ZARN_CANNED_ROOT:-}" ]; then
  exec env ZARN_CANNED_ROOT=1 unshare --mount --propagation private "$0" "$@"
fi
view=$(mktemp -d)
trap 'umount -R -l "$view" 2>/dev/null || true; rmdir "$view" 2>/dev/null || true' EXIT
mount -t tmpfs -o mode=0755 tmpfs "$view"
mkdir -p "$view"/{usr,etc,dev,sys,proc,var,opt/zarn,home/alice} "$view/tmp/pictures"
chmod 1777 "$view/tmp"
for folder in usr etc dev sys; do mount --rbind "/$folder" "$view/$folder"; done
mount -t proc proc "$view/proc"
for link in bin sbin lib lib64; do [ -e "/usr/$link" ] && ln -s "usr/$link" "$view/$link"; done
cp "$program" "$here/cmake/run_under_xvfb.sh" "$view/opt/zarn/"
chroot "$view" env -u ZARN_ROOT -u TMPDIR HOME=/home/alice \
  /opt/zarn/run_under_xvfb.sh "/opt/zarn/$(basename "$program")" /tmp/pictures
mkdir -p "$out"
cp "$view"/tmp/pictures/*.png "$out/"
