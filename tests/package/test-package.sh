#!/usr/bin/env bash
# Checks the Debian packages with lintian, then installs them into a clean Debian 12 chroot
# (debootstrap --variant=minbase) and uses them there as an ordinary user would:
#   1. korvant alone: no window system comes with it; its files and manual page; `korvant`
#      without a command says how to get the window; config, filter; the daemon with the
#      default settings fetches from a Dovecot mailbox on loopback (the chroot shares this
#      machine's network), reloads on SIGHUP, serves that mail to fetchmail, mpop and neomutt
#      set up as the installed README says (STLS and plain text), and ends cleanly on SIGTERM.
#   2. korvant-desktop beside it: `korvant` starts the window; the log-in autostart ends quietly
#      for a user who never set KORVANT up; `apt remove` leaves no autostart entry behind.
# Removes the chroot when it ends, however it ends.
#
#   tests/package/test-package.sh KORVANT_DEB DESKTOP_DEB   try these packages
#   tests/package/test-package.sh --build-dir B            pack the build folder B first (cpack)
#
# Needs root and debootstrap; exit status 77 (skipped) without them or with KORVANT_SKIP_PACKAGE_TEST=1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
say() { echo "test-package: $*"; }
skip() { say "SKIPPED: $*"; exit 77; }
fail() { say "FAILED: $*"; exit 1; }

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
  (cd "$2" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || { tail -20 "$work/cpack.log"; fail "cpack"; }
  deb=$(ls "$work"/deb/korvant_*.deb)
  desktop_deb=$(ls "$work"/deb/korvant-desktop_*.deb)
else
  deb=$(realpath "${1:?usage: test-package.sh KORVANT_DEB DESKTOP_DEB | --build-dir BUILD}")
  desktop_deb=$(realpath "${2:?usage: test-package.sh KORVANT_DEB DESKTOP_DEB | --build-dir BUILD}")
fi
for package in "$deb" "$desktop_deb"; do say "package $(basename "$package"): $(dpkg-deb -f "$package" Depends)"; done

# --- lintian: no errors, no warnings (the informational tags are listed) --------------------
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh installs it)"
if ! lintian --allow-root --display-info --fail-on error,warning "$deb" "$desktop_deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian reports errors or warnings"
fi
say "lintian: no errors or warnings ($(grep -c '^I: ' "$work/lintian.log" || true) informational tags)"

# --- a clean Debian 12 ---------------------------------------------------------------------
# The mirror this machine's own apt uses.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
         grep -oE '^(URIs:|deb) +https?://[^ ]+/debian/?( |$)' | awk 'NR == 1 {print $2}' || true)
mirror=${mirror:-http://deb.debian.org/debian}
say "debootstrap --variant=minbase bookworm from $mirror"
start=$SECONDS
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log"; exit 1; }
say "clean system ready after $((SECONDS - start)) s"

mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/korvant.deb"
cp "$desktop_deb" "$root/tmp/korvant-desktop.deb"
in_root() { chroot "$root" "$@"; }
apt_in_root() {  # apt_in_root ARGS...: apt-get without questions, its output in the log
  in_root env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o Dpkg::Use-Pty=0 "$@" >"$work/apt.log" 2>&1 ||
    { tail -30 "$work/apt.log"; fail "apt-get $*"; }
}
installed_packages() { in_root dpkg-query -W -f='${Package}\n' | sort; }
apt_in_root update
installed_packages >"$work/before.txt"
apt_in_root install --no-install-recommends /tmp/korvant.deb
installed_packages >"$work/after.txt"
say "korvant installed with $(comm -13 "$work/before.txt" "$work/after.txt" | wc -l) packages after $((SECONDS - start)) s"

# --- korvant alone: the daemon and the tools, no window system ----------------------------
window_system=$(grep -E '^(libx11|libxcb|libxkb|libwayland|libgl1|libegl|libqt6gui|libqt6widgets|qt6-qpa-plugins)' \
                "$work/after.txt" || true)
[ -z "$window_system" ] || fail "korvant pulled window-system packages: $(echo $window_system)"
for file in /usr/bin/korvant /usr/share/man/man1/korvant.1.gz /usr/lib/systemd/user/korvant.service \
            /usr/share/doc/korvant/copyright /usr/share/doc/korvant/changelog.gz /usr/share/doc/korvant/README.md.gz; do
  [ -s "$root$file" ] || fail "$file is missing"
done
for file in /usr/bin/korvant-desktop /etc/xdg/autostart/korvant.desktop /usr/share/applications/korvant.desktop; do
  [ ! -e "$root$file" ] || fail "$file belongs to korvant-desktop"
done
grep -qx 'ExecStart=/usr/bin/korvant --headless' "$root/usr/lib/systemd/user/korvant.service" ||
  { cat "$root/usr/lib/systemd/user/korvant.service"; fail "the unit does not start /usr/bin/korvant --headless"; }
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$root/usr/lib/systemd/user/korvant.service" || fail "the unit cannot reload"
for section in 'COMMANDS' 'FILES' 'ENVIRONMENT' 'EXIT STATUS' 'EXAMPLES' 'korvant spam release' 'korvant account sign-in'; do
  zcat "$root/usr/share/man/man1/korvant.1.gz" | grep -q "$section" || fail "the manual page lacks \"$section\""
done

in_root useradd --create-home --shell /bin/sh ann
uid=$(in_root id -u ann)
as_ann() { chroot --userspec="$uid:$uid" "$root" env -i HOME=/home/ann PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"; }
data=/home/ann/.local/share/korvant

check() {  # check WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}
set +e
as_ann korvant >"$work/no-window.txt" 2>&1
status=$?
set -e
check "korvant without a command and without korvant-desktop" 1 "$status"
grep -q 'apt install korvant-desktop' "$work/no-window.txt" && grep -q 'korvant --headless' "$work/no-window.txt" ||
  { cat "$work/no-window.txt"; fail "korvant does not say how to get the window or run without it"; }

check "data folder of the installed program" "$data/" "$(as_ann korvant config path)"
as_ann korvant config list >"$work/list.txt"
check "data folder rights" 700 "$(stat -c %a "$root$data")"

cp "$here/../fixtures/html/html_only.eml" "$root/tmp/message.eml"
set +e
as_ann korvant filter --no-network /tmp/message.eml >"$work/filtered.eml"
level=$?
set -e
[ "$level" -le 3 ] && grep -q '^X-KORVANT-' "$work/filtered.eml" || fail "korvant filter (status $level)"
say "korvant alone: no window system, files, manual page, config and filter (level $level) as an ordinary user"

# The daemon with the settings a new user has, but for the name servers of the filter: they are
# an outside service, pointed at a loopback port where nothing answers.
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

as_ann korvant config set DnsServers "127.0.0.1:$(free_port)" >/dev/null
as_ann korvant account add 127.0.0.1 "$pop_port" alice wonderland 30 >/dev/null
local_port=$(as_ann korvant config get PortEdit)
check "the local POP3 port of a new data folder of a normal user" 1110 "$local_port"
say "the local POP3 port of a new data folder: $local_port"
# The chroot shares this machine's ports: another korvant may hold 1110. (SO_REUSEADDR as the
# server has it, so connections of an earlier run that are still closing do not count.)
if ! python3 -c "import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('0.0.0.0', $local_port)); s.listen()" 2>/dev/null; then
  local_port=$(free_port)
  as_ann korvant config set PortEdit "$local_port" >/dev/null
  say "1110 is taken on this machine: the local server of the test listens on $local_port"
fi
# Started directly (not through the function), so $! is korvant itself: chroot and env exec it.
chroot --userspec="$uid:$uid" "$root" env -i HOME=/home/ann PATH=/usr/bin:/bin LANG=C.UTF-8 \
  korvant --headless >"$work/daemon.log" 2>&1 &
daemon_pid=$!

fetched() { grep -l '^X-KORVANT-Received: from 127.0.0.1' "$root$data"/MAIL/*.ZOK 2>/dev/null | wc -l; }
uptime_s=$(cut -d. -f1 /proc/uptime)
limit=$(( (uptime_s < 300 ? 300 - uptime_s : 0) + 120 ))  # the fetch watchdog waits for five minutes of uptime
for ((i = 0; i < limit; i++)); do
  [ "$(fetched)" -ge 2 ] && break
  sleep 1
done
check "messages fetched by the installed daemon" 2 "$(fetched)"
check "messages left in the mailbox" 0 "$("$here/../fetch/start-dovecot.sh" count "$dovecot_dir" alice)"

# systemctl --user reload korvant: the settings files are read again and the daemon goes on.
kill -HUP "$daemon_pid"
for ((i = 0; i < 50; i++)); do
  grep -q 'Settings reloaded' "$root$data/DEBUG.TXT" && break
  sleep 0.2
done
grep -q 'Settings reloaded from KORVANT.CFG and KORVANT.INI' "$root$data/DEBUG.TXT" || fail "no reload on SIGHUP"
kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/daemon.log"; fail "the daemon ended on SIGHUP"; }

# --- mail programs, set up as the README installed with the package says ----------------
# Each reads, over STLS and in plain text, the mail the daemon fetched (the same files are put
# back before each) and must leave the maildrop empty.
apt_in_root install --no-install-recommends fetchmail mpop neomutt
[ -s "$root/etc/hosts" ] || echo '127.0.0.1 localhost' >"$root/etc/hosts"  # as a Debian installer leaves it
mkdir "$work/fetched"
cp -p "$root$data"/MAIL/*.ZOK "$work/fetched/"
readme_block() {  # the fenced block after "<!-- mail-client: NAME -->", the home folder made ann's
  zcat "$root/usr/share/doc/korvant/README.md.gz" |
    awk -v marker="<!-- mail-client: $1 -->" '$0 == marker {found = 1; next}
                                              found && /^```/ {if (inside) exit; inside = 1; next}
                                              inside {print}' |
    sed -e 's|/home/YOU/|/home/ann/|g' -e "s|\b1110\b|$local_port|g"
}
as_ann_write() {  # as_ann_write FILE: standard input into a file of ann's that only ann can read
  as_ann sh -c 'umask 077 && cat >"$1"' sh "$1"
}
# neomutt_fetch.py drives neomutt on a terminal; this neomutt is the one installed in the chroot.
mkdir "$work/bin"
cat >"$work/bin/neomutt" <<EOS
#!/bin/sh
exec chroot --userspec=$uid:$uid "$root" env -i HOME=/home/ann PATH=/usr/bin:/bin LANG=C.UTF-8 TERM=xterm neomutt "\$@"
EOS
chmod +x "$work/bin/neomutt"
read_mail() {  # read_mail CLIENT VARIANT: prints the mailbox file the client filled
  local block=$1-$2
  case $1 in
    fetchmail)
      { readme_block "$block"; echo '  mda "cat >>/home/ann/fetchmail.mbox"'; } | as_ann_write /home/ann/.fetchmailrc
      as_ann fetchmail --nodetach >"$work/$block.log" 2>&1 || { cat "$work/$block.log"; fail "$block"; }
      echo /home/ann/fetchmail.mbox ;;
    mpop)
      readme_block "$block" | as_ann_write /home/ann/.mpoprc
      as_ann mpop -a >"$work/$block.log" 2>&1 || { cat "$work/$block.log"; fail "$block"; }
      echo /home/ann/mbox ;;
    neomutt)
      { readme_block "$block"
        printf '%s\n' 'set spoolfile="/home/ann/neomutt.mbox"' 'set folder="/home/ann"' 'set mbox_type=mbox' \
          'set pop_delete=yes' 'set header_cache=""' 'set message_cachedir=""'
      } | as_ann_write /home/ann/.neomuttrc
      as_ann touch /home/ann/neomutt.mbox
      PATH=$work/bin:$PATH python3 "$here/../pop3server/neomutt_fetch.py" /home/ann/.neomuttrc 120 \
        >"$work/$block.log" 2>&1 || { cat "$work/$block.log"; fail "$block"; }
      echo /home/ann/neomutt.mbox ;;
  esac
}
for client in fetchmail mpop neomutt; do
  for variant in stls plain; do
    [ -n "$(readme_block "$client-$variant")" ] || fail "README.md has no block marked $client-$variant"
    cp -p "$work/fetched"/*.ZOK "$root$data/MAIL/"
    mailbox=$root$(read_mail "$client" "$variant")
    for n in 1 2; do
      check "$client-$variant: copies of 'package test $n'" 1 "$(tr -d '\r' <"$mailbox" | grep -c "^Subject: package test $n\$" || true)"
    done
    grep -q '^X-KORVANT-Status: ' "$mailbox" || fail "$client-$variant: the mail did not come through korvant's filter"
    check "$client-$variant: messages left to serve" 0 "$(find "$root$data/MAIL" -name '*.ZOK' | wc -l)"
    rm -f "$mailbox"
  done
done
say "fetchmail, mpop and neomutt read the mail as the README sets them up, over STLS and in plain text"

kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[ "$status" -eq 0 ] || { cat "$work/daemon.log"; fail "the daemon ended with status $status on SIGTERM"; }
tail -1 "$root$data/DEBUG.TXT" | grep -q 'Application exits.' || fail "no clean exit in the log"
say "the daemon fetched, reloaded on SIGHUP and ended cleanly"

# --- korvant-desktop beside it ------------------------------------------------------------
apt_in_root install --no-install-recommends /tmp/korvant-desktop.deb
# The entry is a link to a path of the chroot: read it there.
autostart=/etc/xdg/autostart/korvant.desktop
[ -L "$root$autostart" ] && in_root test -s "$autostart" || fail "no autostart entry"
in_root cat "$autostart" >"$work/autostart.desktop"
grep -qx 'TryExec=korvant-desktop' "$work/autostart.desktop" &&
  grep -qx 'Exec=korvant-desktop --autostart' "$work/autostart.desktop" ||
  { cat "$work/autostart.desktop"; fail "the autostart entry runs korvant-desktop without its checks"; }
set +e
as_ann korvant >"$work/window.txt" 2>&1
status=$?
set -e
check "korvant without a command and without a display" 1 "$status"
grep -q '^korvant-desktop: no display' "$work/window.txt" || { cat "$work/window.txt"; fail "korvant did not start korvant-desktop"; }

in_root useradd --create-home --shell /bin/sh bob
bob=$(in_root id -u bob)
set +e
output=$(chroot --userspec="$bob:$bob" "$root" env -i HOME=/home/bob PATH=/usr/bin:/bin DISPLAY=:99 korvant-desktop --autostart 2>&1)
status=$?
set -e
check "autostart for a user who never set KORVANT up" "0 ''" "$status '$output'"
[ ! -e "$root/home/bob/.local/share/korvant" ] || fail "the autostart made a data folder for bob"

apt_in_root remove korvant-desktop
[ ! -e "$root$autostart" ] && [ ! -L "$root$autostart" ] || fail "apt remove left the autostart entry behind"
say "korvant-desktop: korvant starts the window, the autostart waits for a set-up user and goes with the package"
say "PASSED in $((SECONDS - start)) s"
