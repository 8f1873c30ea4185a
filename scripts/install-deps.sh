#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: does nothing (and touches no package list) when all are present.
#   scripts/install-deps.sh        what the build and the test suites need
#   scripts/install-deps.sh fuzz   also clang with its libFuzzer (scripts/fuzz.sh)
set -euo pipefail
packages=(
  cmake ninja-build g++ pkg-config git
  libsqlite3-dev libssl-dev openssl zlib1g-dev
  libwxgtk3.2-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth trayer imagemagick x11-utils
  systemd dpkg-dev debootstrap
)
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
