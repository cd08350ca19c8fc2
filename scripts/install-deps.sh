#!/usr/bin/env bash
# Installs every build and test dependency. Safe to run again: apt-get skips what is there.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libpcre2-dev libgmime-3.0-dev libzip-dev nettle-dev libc-ares-dev
  libxml2-dev libcurl4-openssl-dev libssl-dev libcli11-dev libpsl-dev libicu-dev libsqlite3-dev libxxhash-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  dovecot-pop3d dovecot-imapd dnsmasq-base fetchmail mpop neomutt getmail6 python3 unzip zip
  ca-certificates openssl
  xvfb xauth fonts-dejavu-core openbox
  # The Debian packages: cpack's DEB generator asks file(1) about every file it packs and
  # dpkg-shlibdeps for the dependencies; the package test builds a clean system with
  # debootstrap and checks the packages with lintian.
  file dpkg-dev debootstrap lintian
)
# Optional: the rule prefilter (the build works without it). Debian builds it for amd64 only.
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  packages+=(libhyperscan-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "install-deps: done"
