#!/usr/bin/env bash
# Installs the Debian package into a clean Debian 12 chroot (debootstrap, minimal variant) and
# uses it there as an ordinary user: the installed files, `korvant config path/list`,
# `korvant filter`, and `korvant --headless` fetching from a Dovecot mailbox on loopback (the
# chroot shares this machine's network). Removes the chroot when it ends, however it ends.
#
#   tests/package/test-package.sh DEB            try this package
#   tests/package/test-package.sh --build-dir B  pack the build folder B first (cpack), then try it
#
# Needs root and debootstrap; exit status 77 (skipped) without them or with KORVANT_SKIP_PACKAGE_TEST=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
say() { echo "test-package: $*"; }
skip() { say "SKIPPED: $*"; exit 77; }

[ "${KORVANT_SKIP_PACKAGE_TEST:-0}" = 1 ] && skip "KORVANT_SKIP_PACKAGE_TEST=1"
[ "$(id -u)" -eq 0 ] || skip "needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || skip "needs debootstrap (scripts/install-deps.sh)"

work=$(mktemp -d /tmp/kvpkg-XXXXXX)
root=$work/root
dovecot_dir=$work/dv
daemon_pid=
cleanup() {
  set +e
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
  # Anything still running inside the chroot was started here: end it before the chroot goes.
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$root" ] && kill -9 "${proc#/proc/}" 2>/dev/null
  done
  [ -f "$dovecot_dir/dovecot.conf" ] && "$here/../fetch/start-dovecot.sh" stop "$dovecot_dir" >/dev/null 2>&1
  for mount in "$root/proc" "$root/dev/pts"; do mountpoint -q "$mount" && umount -l "$mount"; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ "${1:-}" = --build-dir ]; then
  say "packing ${2:?} with cpack"
  (cd "$2" && cpack -G DEB -B "$work/deb" >/dev/null)
  deb=$(ls "$work"/deb/korvant_*.deb)
else
  deb=$(realpath "${1:?usage: test-package.sh DEB | --build-dir BUILD}")
fi
say "package $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"

# The mirror this machine's own apt uses.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
         grep -oE '^(URIs:|deb) +https?://[^ ]+/debian/?( |$)' | awk 'NR == 1 {print $2}' || true)
mirror=${mirror:-http://deb.debian.org/debian}
say "debootstrap bookworm from $mirror"
start=$SECONDS
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log"; exit 1; }
say "clean system ready after $((SECONDS - start)) s"

mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/korvant.deb"
in_root() { chroot "$root" "$@"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends /tmp/korvant.deb \
  >"$work/apt.log" 2>&1 || { tail -30 "$work/apt.log"; exit 1; }
say "installed with its dependencies after $((SECONDS - start)) s"

for file in /usr/bin/korvant /usr/share/man/man1/korvant.1.gz /usr/share/applications/korvant.desktop \
            /usr/share/icons/hicolor/256x256/apps/korvant.png /usr/share/icons/hicolor/16x16/apps/korvant.png \
            /usr/lib/systemd/user/korvant.service /etc/xdg/autostart/korvant.desktop; do
  [ -s "$root$file" ] || { say "FAILED: $file is missing"; exit 1; }
done
grep -qx 'ExecStart=/usr/bin/korvant --headless' "$root/usr/lib/systemd/user/korvant.service" ||
  { say "FAILED: the unit does not start /usr/bin/korvant --headless"; cat "$root/usr/lib/systemd/user/korvant.service"; exit 1; }
zcat "$root/usr/share/man/man1/korvant.1.gz" | grep -q 'XDG_DATA_HOME' || { say "FAILED: the manual page lacks the data folder"; exit 1; }

in_root useradd --create-home --shell /bin/sh ann
uid=$(in_root id -u ann)
as_ann() { chroot --userspec="$uid:$uid" "$root" env -i HOME=/home/ann PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }

check() {  # check WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || { say "FAILED: $1: expected '$2', got '$3'"; exit 1; }
}
check "data folder of the installed program" /home/ann/.local/share/korvant/ "$(as_ann korvant config path)"
as_ann korvant config list >"$work/list.txt"
grep -qx 'PortEdit=110' "$work/list.txt" || { say "FAILED: config list"; cat "$work/list.txt"; exit 1; }
check "data folder rights" 700 "$(stat -c %a "$root/home/ann/.local/share/korvant")"

cp "$here/../fixtures/html/html_only.eml" "$root/tmp/message.eml"
set +e
as_ann korvant filter --no-network /tmp/message.eml >"$work/filtered.eml"
level=$?
set -e
[ "$level" -le 3 ] && grep -q '^X-KORVANT-' "$work/filtered.eml" || { say "FAILED: korvant filter (status $level)"; exit 1; }
say "config path, config list and filter (level $level) work as an ordinary user"

# The daemon fetches two messages from a Dovecot mailbox on this machine's loopback.
free_port() { python3 -c 'import socket,random
for p in random.sample(range(2000,4097),2097):
  s=socket.socket()
  try: s.bind(("127.0.0.1",p)); s.close(); print(p); break
  except OSError: pass'; }
pop_port=$(free_port)
mkdir -p "$dovecot_dir"
chmod 755 "$work" "$dovecot_dir"
"$here/../fetch/start-dovecot.sh" start "$dovecot_dir" "$pop_port" >/dev/null
for n in 1 2; do printf 'Subject: package test %s\r\n\r\nhello %s\r\n' $n $n >"$work/m$n.eml"; done
"$here/../fetch/start-dovecot.sh" deliver "$dovecot_dir" alice "$work/m1.eml" "$work/m2.eml"

local_port=$(free_port)
as_ann korvant config set PortEdit "$local_port" >/dev/null
as_ann korvant config set EnableExternalBlacklist 0 >/dev/null
as_ann korvant config set DnsServers "127.0.0.1:$(free_port)" >/dev/null  # nothing leaves the machine
as_ann korvant account add 127.0.0.1 "$pop_port" alice wonderland 30 >/dev/null
# Started directly (not through the function), so $! is korvant itself: chroot and env exec it.
chroot --userspec="$uid:$uid" "$root" env -i HOME=/home/ann PATH=/usr/bin:/bin LANG=C.UTF-8 \
  korvant --headless >"$work/daemon.log" 2>&1 &
daemon_pid=$!

fetched() { grep -l '^X-KORVANT-Received: from 127.0.0.1' "$root"/home/ann/.local/share/korvant/MAIL/*.ZOK 2>/dev/null | wc -l; }
uptime_s=$(cut -d. -f1 /proc/uptime)
limit=$(( (uptime_s < 300 ? 300 - uptime_s : 0) + 120 ))  # the fetch watchdog waits for five minutes of uptime
for ((i = 0; i < limit; i++)); do
  [ "$(fetched)" -ge 2 ] && break
  sleep 1
done
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
[ "$status" -eq 0 ] || { say "FAILED: the daemon ended with status $status on SIGTERM"; cat "$work/daemon.log"; exit 1; }
daemon_pid=
check "messages fetched by the installed daemon" 2 "$(fetched)"
check "messages left in the mailbox" 0 "$("$here/../fetch/start-dovecot.sh" count "$dovecot_dir" alice)"
tail -1 "$root/home/ann/.local/share/korvant/DEBUG.TXT" | grep -q 'Application exits.' ||
  { say "FAILED: no clean exit in the log"; exit 1; }
say "PASSED in $((SECONDS - start)) s"
