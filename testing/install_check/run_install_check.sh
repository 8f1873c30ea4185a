#!/usr/bin/env bash
# The Debian package on a clean Debian bookworm system (a chroot made by debootstrap), as an
# administrator meets it:
#   1. this build's package installs: group zarn, the key files (the data key root's alone), the
#      service registered, enabled and running; purge and the next boot leave nothing behind;
#   2. the previous release's package, built from its commit (packaging/previous_release; the
#      package is kept in the cache), installs, and a member of group zarn backs up files of its
#      own against the reference server;
#   3. the upgrade to this build's package closes the member's running status program, stops
#      the old service host and starts the new one; dpkg tells the two versions apart; every
#      version comes back byte for byte to root, and to the member those the README says (the
#      rest the engine keeps for root, and its log names each file kept with the reason the
#      README gives, nothing else), before and after the member saves a file anew; the new
#      release backs up a version of its own;
#   4. back to the previous release (apt install --allow-downgrades) and forth again, as the
#      README says: each time the other host runs, every version made so far (by either
#      release) comes back to root, and to the member those the README says, and the release
#      adds a version;
#   5. purge stops everything, and after the next boot nothing of the package is left.
# A boot of the chroot is simulated as the system does it: /run is a fresh tmpfs and
# systemd-tmpfiles runs with --create --remove --boot.
#
# Needs root, debootstrap and the network: the system comes from the Debian archive this machine's
# apt takes bookworm from (or $ZARN_DEBIAN_MIRROR); the base system, the downloaded packages and
# the previous release's package are kept in $ZARN_INSTALL_CHECK_CACHE (default
# build/install_check_cache), so that later runs are quick. Building the previous release takes
# this clone's history (or its package given as $ZARN_PREVIOUS_PACKAGE). Binaries and this
# build's package come from $ZARN_BUILD_DIR (default build/).
# Exit status 0 only when every step holds.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${ZARN_BUILD_DIR:-$here/build}
cache=${ZARN_INSTALL_CHECK_CACHE:-$build/install_check_cache}
mirror=${ZARN_DEBIAN_MIRROR:-}
package=zarn-remote-backup
previous_commit=$(awk 'NF && !/^#/ { print; exit }' "$here/packaging/previous_release")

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
# A driver's report and the last lines of the engine's log, when a step with it failed.
show() {  # the driver's report
  sed 's/^/   /' "$1"
  local log=$chroot_dir/var/lib/zarn/data/zarn.log
  [ -f "$log" ] && { say "   Last lines of the engine's log:"; tail -n 25 "$log" | sed 's/^/   /'; }
  return 0
}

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
    say "RESULT: the package installs, backs up, upgrades, goes back and forth and purges cleanly"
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

# ---- The packages: this build's and the previous release's ----
say "1. Packages"
(cd "$build" && cpack -G DEB -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack could not build this build's package"; }
new_deb=$(ls "$work/packages/${package}_"*_amd64.deb)
# This clone's history, also where it belongs to another user than root.
git_here() { git -c safe.directory='*' -C "$here" "$@"; }
# The previous release's package as it was released: its own sources and packaging, only what
# the package installs built (no test), once.
build_previous_package() {
  local kept=$1
  git_here cat-file -e "$previous_commit^{commit}" 2>/dev/null ||
    fail "the previous release's commit $previous_commit is not in this clone's history (give its package as ZARN_PREVIOUS_PACKAGE)"
  say "   building the previous release from $previous_commit (once; kept in $kept)"
  # The build folder inside the sources, as in a clone, so that a shared compiler cache serves it.
  local src=$kept/source launcher=()
  rm -rf "$kept"
  mkdir -p "$src"
  git_here archive "$previous_commit" | tar -x -C "$src"
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_DEBUG_INFO=OFF \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "${launcher[@]}" >"$work/previous.log" 2>&1 ||
    { tail -20 "$work/previous.log"; fail "the previous release does not configure"; }
  # What its install rules take from the build folder, of the build's outputs.
  local installed targets
  installed=$(grep -rhoE --include=cmake_install.cmake "\"$src/build/[^\"]+\"" "$src/build" |
    tr -d '"' | sed "s|^$src/build/||" | sort -u)
  targets=$(ninja -C "$src/build" -t targets all | sed 's/: .*//' | sort -u | comm -12 - <(echo "$installed"))
  # shellcheck disable=SC2086
  ninja -C "$src/build" -j"$(nproc)" $targets >>"$work/previous.log" 2>&1 ||
    { tail -40 "$work/previous.log"; fail "the previous release does not build"; }
  # Its revision, should its packaging count the commits of a source that has no history here.
  (cd "$src/build" && env -u ZARN_PACKAGE_VERSION \
    ZARN_PACKAGE_REVISION="$(git_here rev-list --count "$previous_commit")" \
    cpack -G DEB -B "$kept" >>"$work/previous.log" 2>&1) ||
    { tail -20 "$work/previous.log"; fail "the previous release's package"; }
  rm -rf "$src" "$kept/_CPack_Packages"
}
old_deb=${ZARN_PREVIOUS_PACKAGE:-}
if [ -z "$old_deb" ]; then
  kept=$cache/previous-$previous_commit
  compgen -G "$kept/${package}_*_amd64.deb" >/dev/null || build_previous_package "$kept"
  old_deb=$(compgen -G "$kept/${package}_*_amd64.deb" | head -1)
fi
[ -f "$old_deb" ] || fail "no package of the previous release"
old_version=$(dpkg-deb -f "$old_deb" Version)
new_version=$(dpkg-deb -f "$new_deb" Version)
dpkg --compare-versions "$new_version" gt "$old_version" ||
  fail "this build's version $new_version is not newer than the previous release's $old_version"
say "   $(basename "$old_deb") (the previous release, $previous_commit), $(basename "$new_deb")"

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
# What the packages need comes first, so that the snapshot holds it and only the package differs.
depends="$(dpkg-deb -f "$old_deb" Depends), $(dpkg-deb -f "$new_deb" Depends)"
in_root DEBIAN_FRONTEND=noninteractive apt-get satisfy -y -qq --no-install-recommends "$depends" \
  >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; fail "the packages' dependencies"; }
in_root useradd --create-home alice
boot
before=$(snapshot)
# The packages and the driver where the boot's clean-up of /tmp leaves them, outside the snapshot.
kit=/var/tmp/zarn-check
mkdir -p "$chroot_dir$kit"
cp "$old_deb" "$new_deb" "$build/testing/demo/zarn_demo" "$chroot_dir$kit/"

installed_version() { in_root dpkg-query -W -f '${Version}' "$package" 2>/dev/null || true; }
# The installation as this build's package leaves it, on a first install and on an upgrade.
expect_layout() {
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
}
# The README's commands: apt installs a package file, or goes back to one with
# --allow-downgrades; the maintainer scripts must not warn ("zarn: ...") of a step they could not
# take.
apt_in_root() {
  in_root DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o Dpkg::Use-Pty=0 "$@" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; return 1; }
  ! grep '^zarn:' "$work/apt.log"
}
purge_and_boot() {  # the host that must end
  in_root DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq -o Dpkg::Use-Pty=0 "$package" \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt purge"; }
  ! grep '^zarn:' "$work/apt.log" || fail "a step of the purge was not taken"
  ! alive "$1" || fail "the service still runs after the purge"
  [ -d "$chroot_dir/var/lib/zarn" ] || fail "the data folders went before the boot"
  [ -f "$chroot_dir/etc/tmpfiles.d/zarn-remove-at-boot.conf" ] || fail "no removal at boot was scheduled"
  boot
  local after
  after=$(snapshot)
  if [ "$before" != "$after" ]; then
    diff <(echo "$before") <(echo "$after") | head -40
    fail "the purge and the boot left something behind"
  fi
}
# The filter daemon that zarnfilter.service (enabled by the install) would run: the chroot has no
# init system. It runs while the backups need it, the installed release's.
start_filter() {
  chroot "$chroot_dir" /usr/bin/env -i PATH=/usr/bin:/bin /usr/lib/zarn/zarnfilter >/dev/null 2>&1 &
  filter_pid=$!
  pids+=("$filter_pid")
  wait_for 60 test -S "$chroot_dir/run/zarn/device/ZarnFilter" || fail "the filter daemon"
}
stop_filter() {
  kill -TERM "$filter_pid"
  wait "$filter_pid" || fail "the filter daemon's stop"
}
as_user() {  # user, command...: root as itself, anyone else through runuser
  local user=$1
  shift
  if [ "$user" = root ]; then in_root "$@"; else in_root runuser -u "$user" -- "$@"; fi
}
engine_log=$chroot_dir/var/lib/zarn/data/zarn.log
# Every version of alice's files the server holds, restored by the user into a folder of its
# own and compared with what the story wrote. The engine may keep some for root, answering that
# no record says the user could read them: those must be the versions the README says, and the
# engine's log must refuse the user's requests for the files the README says, with its reason,
# and for nothing else.
restore_every_version() {  # user, name of the folder, the versions only root may have ("none"),
                           # the refusals the log must hold (one a line, or nothing)
  local home=/home/$1 log=$work/restore.log status=0 logged
  [ "$1" = root ] && home=/root
  logged=$(stat -c %s "$engine_log" 2>/dev/null || echo 0)
  as_user "$1" $kit/zarn_demo --restore-versions --sample /home/alice/sample \
    --restore-to "$home/check-$2" --timeout 120 >"$log" 2>&1 || status=$?
  { [ "$status" -eq 0 ] || [ "$status" -eq 3 ]; } || { show "$log"; fail "$1 could not restore ($2)"; }
  local result restored only_root
  result=$(grep '^RESULT: ' "$log")
  restored=${result#*byte for byte: }
  restored=${restored%%;*}
  only_root=${result##*only root\'s: }
  [ "$only_root" = "$3" ] ||
    { show "$log"; fail "$1 was refused versions $only_root as only root's, not $3 ($2)"; }
  local refused
  refused=$(tail -c +$((logged + 1)) "$engine_log" | grep -o 'Refused restore request from user .*' |
    sort -u || true)
  [ "$refused" = "${4:-}" ] ||
    { show "$log"; say "   The log refused:"; say "$refused"; fail "$1's refusals are not those expected ($2)"; }
  local got="versions $restored restored byte for byte"
  [ "$restored" = none ] && got="no version restored"
  if [ "$3" = none ]; then say "   $1: $got"; else say "   $1: $got; versions $3 only root's"; fi
  [ -z "$refused" ] || say "$refused" | sed 's/^/     the log: /'
}
back_up_version() {  # the story's version
  start_filter
  as_user alice $kit/zarn_demo --change "$1" --sample /home/alice/sample --timeout 120 \
    >"$work/backup.log" 2>&1 || { show "$work/backup.log"; fail "the backup of version $1"; }
  stop_filter
  say "   alice's version $1 backed up"
}
# A package operation that replaces the running service host: the old one ends, a new one runs,
# and dpkg names the version.
expect_host_replaced() {  # the host before, the version now installed
  ! alive "$1" || fail "the old service host still runs"
  local now
  now=$(service_pid)
  alive "$now" || fail "the service does not run on $2"
  [ "$(installed_version)" = "$2" ] || fail "dpkg says $(installed_version), not $2"
  say "   service restarted (pid $1 -> $now); dpkg -l: $(in_root dpkg -l "$package" | awk '$2 == p { print $1, $2, $3 }' p="$package")"
}

# ---- This build's package on its own ----
say "3. Install $package $new_version, then purge it"
apt_in_root "$kit/$(basename "$new_deb")" || fail "apt install"
expect_layout
[ "$(installed_version)" = "$new_version" ] || fail "dpkg says $(installed_version), not $new_version"
pid=$(service_pid)
alive "$pid" || fail "the service does not run after the install"
say "   group zarn, key files, units enabled, service ZarnBackup running (pid $pid)"
purge_and_boot "$pid"
say "   purged; after the boot nothing of the package is left"

# ---- The previous release, and a member's backups ----
say "4. Install the previous release, $package $old_version; a member backs up"
apt_in_root "$kit/$(basename "$old_deb")" || fail "apt install of the previous release"
[ "$(installed_version)" = "$old_version" ] || fail "dpkg says $(installed_version), not $old_version"
in_root usermod -aG zarn alice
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
# Alice, a member, sets the engine up as her configuration program would, backs up her own files
# (two versions) and restores the first.
start_filter
echo "$password" | as_user alice $kit/zarn_demo --user check --sample /home/alice/sample \
  --restore-to /home/alice/check-story --timeout 120 >"$work/story.log" 2>&1 ||
  { show "$work/story.log"; fail "alice's backup story against the reference server"; }
stop_filter
say "   alice's files backed up (versions 1 and 2) and her first version restored"
alice_uid=$(in_root id -u alice)

# ---- Upgrade with a running status program ----
say "5. Upgrade to $new_version while alice's status program runs"
display=$((100 + RANDOM % 800))
Xvfb ":$display" -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
pids+=("$!")
wait_for 30 test -S "/tmp/.X11-unix/X$display" || fail "Xvfb"
mount_in bind /tmp/.X11-unix tmp/.X11-unix
# Alice's desktop session, as the login manager makes it: her private run-time folder in /run,
# where her programs keep what lasts until she logs out (the status program's lock).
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
pid=$(service_pid)
apt_in_root "$kit/$(basename "$new_deb")" || fail "apt install of this build's package"
wait_for 30 eval '! alive "$stat_pid"' || fail "the status program still runs"
wait "$stat_pid" || fail "the status program ended with an error"
say "   the status program ended"
expect_host_replaced "$pid" "$new_version"
expect_layout
# The previous release recorded who could read each version, not its size and time: such a
# version goes to a member only where every version the server may send in its place is the
# member's too. Alice's own versions all are; below her first run's rows may lie versions from
# before the record began, judged by her files there since then.
restore_every_version root upgraded none
restore_every_version alice upgraded none
# Alice saves her report again as an editor does: a new file with the same bytes takes its name.
# It is not the file that was there before the record began: its first version stays root's.
as_user alice sh -c 'cd /home/alice/sample/docs && cp report.txt .report.txt.new &&
  mv .report.txt.new report.txt' || fail "alice's report saved again"
kept_report="Refused restore request from user $alice_uid: C:\\home\\alice\\sample\\docs\\report.txt was recorded without the size and time that its restore is checked by (root can restore it)"
restore_every_version alice saved-anew 1 "$kept_report"
back_up_version 3

# ---- Back to the previous release, and forth again ----
say "6. Back to the previous release (apt install --allow-downgrades), and forth again"
pid=$(service_pid)
apt_in_root --allow-downgrades "$kit/$(basename "$old_deb")" || fail "apt install --allow-downgrades"
expect_host_replaced "$pid" "$old_version"
restore_every_version root back none
restore_every_version alice back none
back_up_version 4
pid=$(service_pid)
apt_in_root "$kit/$(basename "$new_deb")" || fail "apt install of this build's package again"
expect_host_replaced "$pid" "$new_version"
expect_layout
restore_every_version root forth none
restore_every_version alice forth 1 "$kept_report"

# ---- Purge, then the next boot ----
say "7. Purge and the next boot"
pid=$(service_pid)
rm -rf "$chroot_dir$kit/zarn_demo" "$chroot_dir/home/alice/sample" "$chroot_dir"/home/alice/check-* \
  "$chroot_dir"/root/check-*
purge_and_boot "$pid"
say "   nothing of the package is left"
status=0
