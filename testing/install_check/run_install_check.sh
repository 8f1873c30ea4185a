#!/usr/bin/env bash
# The Debian package on a clean Debian bookworm system (a chroot made by debootstrap):
#   1. the package installs: group zarn, the key files (the data key root's alone), the service
#      registered, enabled and running;
#   2. the service backs up (and restores) against the reference server;
#   3. the installation is turned back into the previous release's layout, as that release
#      left it: the default data key in the parameter key file, the shared folders without the
#      sticky bit, root's pipe folder open to the group with a member's stale pipe in it;
#   4. an upgrade to a package of a newer version closes a running status program, stops the
#      service and starts the new one; from that layout it moves the data key unchanged to its
#      own file, sets the folders' modes, removes the member's stale pipe, and every version
#      backed up before stays restorable with the same key;
#   5. purge stops everything, and after the next boot nothing of the package is left.
# Both packages come from this build (the newer one under another version number): the previous
# release's programs are not run, only the layout they leave behind is.
# A boot of the chroot is simulated as the system does it: /run is a fresh tmpfs and
# systemd-tmpfiles runs with --create --remove --boot.
#
# Needs root, debootstrap and the network: the system comes from the Debian archive this machine's
# apt takes bookworm from (or $ZARN_DEBIAN_MIRROR); the base system and the downloaded packages
# are kept in $ZARN_INSTALL_CHECK_CACHE (default build/install_check_cache), so that later runs
# are quick. Binaries and packages come from $ZARN_BUILD_DIR (default build/).
# Exit status 0 only when every step holds.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZARN_BUILD_DIR:-$here/build}
cache=${ZARN_INSTALL_CHECK_CACHE:-$build/install_check_cache}
mirror=${ZARN_DEBIAN_MIRROR:-}
old_version=1.6.4.6
new_version=1.6.4.7
package=zarn-remote-backup

[ "$(id -u)" -eq 0 ] || { echo "The install check needs root." >&2; exit 77; }
command -v debootstrap >/dev/null || { echo "debootstrap is not installed." >&2; exit 77; }
# apt reads every form of its sources (sources.list, *.list, deb822 *.sources); its own entry for
# bookworm's main archive, by the suite as written or, once the lists are fetched, by the codename.
if [ -z "$mirror" ]; then
  for field in Release Codename; do
    mirror=$(apt-get indextargets --format '$(REPO_URI)' "$field: bookworm" 'Identifier: Packages' \
      'Target-Of: deb' 2>/dev/null | awk 'NR == 1') || true
    [ -n "$mirror" ] && break
  done
  [ -n "$mirror" ] || { echo "apt has no source for bookworm; set ZARN_DEBIAN_MIRROR." >&2; exit 1; }
fi

work=$(mktemp -d /var/tmp/zarn-install-check.XXXXXX)
chroot_dir=$work/root
pids=()
mounts=()
status=1

say() { printf '%s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }

cleanup() {
  set +e
  # The service host runs detached inside the chroot; its pid is in its state file.
  local state=$chroot_dir/run/zarn/service/ZarnBackup/state
  if [ -f "$state" ]; then
    local pid
    pid=$(awk '{ print $2 }' "$state")
    if [ -n "$pid" ] && [ "$pid" -gt 1 ] && kill -TERM "$pid" 2>/dev/null; then
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null; done
  rm -rf "$work"
  if [ "$status" -eq 0 ]; then
    say "RESULT: the package installs, backs up, upgrades and purges cleanly"
  else
    say "RESULT: the install check FAILED"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

in_root() { chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
expect_owned() {  # path in the chroot, mode:owner:group, what it is
  local got
  got=$(in_root stat -c %a:%U:%G "$1" 2>&1 || true)
  [ "$got" = "$2" ] || fail "$3: $got"
}
mount_in() {  # type-or-bind, source, target below the chroot
  mkdir -p "$chroot_dir/$3"
  if [ "$1" = bind ]; then mount --bind "$2" "$chroot_dir/$3"; else mount -t "$1" "$2" "$chroot_dir/$3"; fi
  mounts+=("$chroot_dir/$3")
}
wait_for() {  # seconds, command...
  local limit=$(($1 * 10)); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
service_pid() {  # the running host's pid, or nothing
  local state=$chroot_dir/run/zarn/service/ZarnBackup/state
  [ -f "$state" ] || return 0
  awk '$1 == 4 { print $2 }' "$state"
}
# A process that has ended but is not yet reaped (a zombie) counts as gone.
alive() {
  [ -n "$1" ] && [ -r "/proc/$1/stat" ] &&
    [ "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)" != Z ]
}
boot() {
  umount "$chroot_dir/run"
  mount -t tmpfs tmpfs "$chroot_dir/run"
  in_root systemd-tmpfiles --create --remove --boot >/dev/null 2>&1 || true
}
# dpkg with the package's maintainer scripts, which must not warn ("zarn: ...") of a step they
# could not take.
dpkg_in_root() {
  in_root DEBIAN_FRONTEND=noninteractive dpkg "$@" 2>&1 | tee "$work/dpkg.log" || return 1
  ! grep '^zarn:' "$work/dpkg.log" >/dev/null
}
# Every path of the system except the kernel's, the run-time and temporary folders and the
# package manager's own records and caches; with the account files' contents.
snapshot() {
  (cd "$chroot_dir" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
      -o -path ./tmp -o -path ./var/tmp -o -path ./var/cache -o -path ./var/log \
      -o -path ./var/lib/apt -o -path ./var/lib/dpkg \) -prune -o -print | sort
   for f in etc/passwd etc/group etc/shadow etc/gshadow; do echo "== $f"; cat "$chroot_dir/$f"; done)
}

# ---- The packages, the old version and a newer one from the same build ----
say "1. Packages"
(cd "$build" && cpack -G DEB -B "$work/packages" >/dev/null &&
  ZARN_PACKAGE_VERSION=$new_version cpack -G DEB -B "$work/packages" >/dev/null) ||
  fail "cpack could not build the packages"
old_deb=$work/packages/${package}_${old_version}_amd64.deb
new_deb=$work/packages/${package}_${new_version}_amd64.deb
{ [ -f "$old_deb" ] && [ -f "$new_deb" ]; } || fail "the packages are not where expected"
say "   $(basename "$old_deb"), $(basename "$new_deb")"

# ---- A clean Debian system ----
say "2. A clean Debian bookworm in a chroot"
mkdir -p "$cache/archives"
if [ ! -f "$cache/bookworm-minbase.tar" ]; then
  say "   from $mirror"
  debootstrap --variant=minbase bookworm "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; fail "debootstrap"; }
  tar -C "$work/base" -cf "$cache/bookworm-minbase.tar" .
  rm -rf "$work/base"
fi
mkdir -p "$chroot_dir"
tar -C "$chroot_dir" -xf "$cache/bookworm-minbase.tar"
# The root is a mount point of its own, as on a booted system: the volumes are found from the
# mount table, which shows only the mounts inside the chroot.
mount --bind "$chroot_dir" "$chroot_dir"
mounts+=("$chroot_dir")
mount_in proc proc proc
mount_in sysfs sys sys
mount_in bind /dev dev
mount_in tmpfs tmpfs run
mount_in bind "$cache/archives" var/cache/apt/archives
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
grep -q localhost "$chroot_dir/etc/hosts" 2>/dev/null || echo "127.0.0.1 localhost" >>"$chroot_dir/etc/hosts"
in_root apt-get update -qq >/dev/null || fail "apt-get update in the chroot"
# What the package needs comes first, so that the snapshot holds it and only the package differs.
depends=$(dpkg-deb -f "$old_deb" Depends)
in_root DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -qq --no-install-recommends "$depends" \
  >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; fail "the package's dependencies"; }
in_root useradd --create-home alice
boot
before=$(snapshot)

# ---- Install ----
say "3. Install $package $old_version"
cp "$old_deb" "$new_deb" "$chroot_dir/tmp/"
dpkg_in_root -i "/tmp/$(basename "$old_deb")" || fail "dpkg -i"
in_root getent group zarn >/dev/null || fail "group zarn was not created"
[ -L "$chroot_dir/etc/systemd/system/multi-user.target.wants/zarnbackup.service" ] ||
  fail "the engine's unit does not start at boot"
expect_owned /run/zarn/windows 1770:root:zarn "the status programs' window folder"
# The members' programs read the parameter keys; the data key is the engine's alone.
expect_owned /var/lib/zarn/system/zarnkeys.dat 640:root:zarn "the parameter key file"
expect_owned /var/lib/zarn/system/zarndatakey.dat 600:root:root "the data key file"
! grep -q data_key "$chroot_dir/var/lib/zarn/system/zarnkeys.dat" ||
  fail "the data key is readable by group zarn"
for shared in /var/lib/zarn/data /var/lib/zarn/config; do
  expect_owned "$shared" 3770:root:zarn "the shared folder $shared"
done
expect_owned /run/zarn/pipe 750:root:zarn "the engine's pipe folder"
pid1=$(service_pid)
alive "$pid1" || fail "the service does not run after the install"
say "   group zarn, key files, units enabled, service ZarnBackup running (pid $pid1)"

# ---- A backup against the reference server ----
say "4. Backup and restore against the reference server"
server=$work/server
mkdir -p "$server"
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
(umask 077 && echo "check:$password:-1:0" >"$server/accounts")
"$build/testing/reference_server/zarn_reference_server" --make-certs "$server/certs" \
  --data "$server/data" --accounts "$server/accounts" --ports-file "$server/ports" \
  --log "$server/requests.log" >/dev/null &
pids+=("$!")
wait_for 60 test -s "$server/ports" || fail "the reference server did not come up"
port() { awk -v k="$1" '$1 == k { n = split($2, a, ":"); print a[n] }' "$server/ports"; }
cp "$server/certs/ca.pem" "$chroot_dir/tmp/ca.pem"
in_root /usr/lib/zarn/zarninstall --ca-bundle /tmp/ca.pem --data-server "localhost:$(port data)" \
  --web-server "localhost:$(port web)" --update-host "localhost:$(port update)" ||
  fail "zarninstall with the server settings"
in_root /usr/lib/zarn/zarnsetup stop-service ZarnBackup || fail "stop through zarnsetup"
in_root /usr/lib/zarn/zarnsetup start-service ZarnBackup || fail "start through zarnsetup"
# The chroot has no init system: the check runs the filter daemon that zarnfilter.service
# (enabled by the install) would run, for as long as the backups need it.
chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin /usr/lib/zarn/zarnfilter >/dev/null 2>&1 &
filter_pid=$!
pids+=("$filter_pid")
wait_for 60 test -S "$chroot_dir/run/zarn/device/ZarnFilter" || fail "the filter daemon"
cp "$build/testing/demo/zarn_demo" "$chroot_dir/tmp/zarn_demo"
echo "$password" | in_root /tmp/zarn_demo --user check --sample /home/alice/sample \
  --restore-to /home/alice/restored --timeout 120 | sed 's/^/   /' ||
  fail "the backup story against the reference server"
kill -TERM "$filter_pid"
wait "$filter_pid" || fail "the filter daemon's stop"
rm -rf "$chroot_dir/home/alice/sample" "$chroot_dir/home/alice/restored"

# ---- The previous release's layout ----
say "5. The previous release's layout"
in_root usermod -aG zarn alice
system=$chroot_dir/var/lib/zarn/system
cp "$system/zarndatakey.dat" "$work/data_key_before"
in_root /usr/lib/zarn/zarnsetup stop-service ZarnBackup || fail "stop through zarnsetup"
# Its install step wrote the data key as a third line of the parameter key file.
cat "$system/zarndatakey.dat" >>"$system/zarnkeys.dat"
rm "$system/zarndatakey.dat"
chmod 2770 "$chroot_dir/var/lib/zarn/data" "$chroot_dir/var/lib/zarn/config"
# Its members' programs served their pipes in root's pipe folder: a configuration program open
# during the upgrade leaves its own there.
chmod 1770 "$chroot_dir/run/zarn/pipe"
in_root runuser -u alice -- mkfifo -m 660 /run/zarn/pipe/zarnconfig || fail "alice's pipe"
in_root /usr/lib/zarn/zarnsetup start-service ZarnBackup || fail "start through zarnsetup"
say "   data key in zarnkeys.dat, shared folders 2770, pipe folder 1770 with alice's zarnconfig"

# ---- Upgrade with a running status program ----
say "6. Upgrade to $new_version while the status program runs"
display=$((100 + RANDOM % 800))
Xvfb ":$display" -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
pids+=("$!")
wait_for 30 test -S "/tmp/.X11-unix/X$display" || fail "Xvfb"
mount_in bind /tmp/.X11-unix tmp/.X11-unix
# Alice's desktop session, as the login manager makes it: her private run-time folder in /run,
# where her programs keep what lasts until she logs out (the status program's lock).
alice_uid=$(in_root id -u alice)
in_root install -d -m 700 -o alice -g alice "/run/user/$alice_uid"
chroot "$chroot_dir" /usr/sbin/runuser -u alice -- /usr/bin/env -i HOME=/home/alice \
  PATH=/usr/bin:/bin DISPLAY=":$display" GDK_BACKEND=x11 NO_AT_BRIDGE=1 \
  XDG_RUNTIME_DIR="/run/user/$alice_uid" /usr/bin/zarnstat \
  >"$work/zarnstat.log" 2>&1 &
stat_pid=$!
pids+=("$stat_pid")
wait_for 60 sh -c "ls '$chroot_dir/run/zarn/windows/' | grep -q ." ||
  { cat "$work/zarnstat.log"; fail "the status program did not serve its windows"; }
say "   status program running as alice (pid $stat_pid)"
pid2=$(service_pid)
dpkg_in_root -i "/tmp/$(basename "$new_deb")" || fail "dpkg -i of the newer package"
wait_for 30 eval '! alive "$stat_pid"' || fail "the status program still runs"
wait "$stat_pid" || fail "the status program ended with an error"
! alive "$pid2" || fail "the old service host still runs"
pid3=$(service_pid)
alive "$pid3" || fail "the service does not run after the upgrade"
[ "$(in_root dpkg-query -W -f '${Version}' "$package")" = "$new_version" ] || fail "version"
say "   status program ended, service restarted (pid $pid2 -> $pid3), $package $new_version"
cmp -s "$work/data_key_before" "$system/zarndatakey.dat" || fail "the upgrade changed the data key"
expect_owned /var/lib/zarn/system/zarndatakey.dat 600:root:root "the data key file after the upgrade"
! grep -q data_key "$system/zarnkeys.dat" || fail "the data key stayed readable by group zarn"
for shared in /var/lib/zarn/data /var/lib/zarn/config; do
  expect_owned "$shared" 3770:root:zarn "the shared folder $shared after the upgrade"
done
expect_owned /run/zarn/pipe 750:root:zarn "the engine's pipe folder after the upgrade"
[ ! -e "$chroot_dir/run/zarn/pipe/zarnconfig" ] || fail "alice's stale pipe stayed in root's pipe folder"
say "   the same data key in its own file, the folders' new modes, alice's stale pipe removed"
in_root /tmp/zarn_demo --restore-versions --sample /home/alice/sample --restore-to /home/alice/versions \
  --timeout 120 | sed 's/^/   /' || fail "a version backed up before the upgrade could not be restored"
rm -rf "$chroot_dir/tmp/zarn_demo" "$chroot_dir/home/alice/versions"

# ---- Purge, then the next boot ----
say "7. Purge and the next boot"
dpkg_in_root --purge "$package" || fail "dpkg --purge"
! alive "$pid3" || fail "the service still runs after the purge"
[ -d "$chroot_dir/var/lib/zarn" ] || fail "the data folders went before the boot"
[ -f "$chroot_dir/etc/tmpfiles.d/zarn-remove-at-boot.conf" ] || fail "no removal at boot was scheduled"
boot
after=$(snapshot)
if [ "$before" != "$after" ]; then
  diff <(echo "$before") <(echo "$after") | head -40
  fail "the purge and the boot left something behind"
fi
say "   nothing of the package is left"
status=0
