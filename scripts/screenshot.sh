#!/usr/bin/env bash
# Pictures of the desktop window for reviewing its layout: one PNG per page, a refused log-in,
# the question before stored spam is deleted, the account editor with a password, with a
# log-in the server refused (a stand-in answer), with OAuth 2.0 and for an IMAP account filtered
# in place, the Spam page with a message in an IMAP Junk folder, and the box shown when another
# korvant owns the data folder, taken on a virtual
# display over a sample data folder. With a window manager installed (openbox) the pictures
# include the title bars. Each picture waits until its window is shown, framed and drawn.
#   scripts/screenshot.sh OUTDIR [BUILD_DIR]      (BUILD_DIR default: build-shots, built here)
# Relative folders are taken from where the script is called.
set -euo pipefail
out=${1:?usage: scripts/screenshot.sh OUTDIR [BUILD_DIR]}
mkdir -p "$out"
out=$(cd "$out" && pwd)
build=${2:-}
[ -n "$build" ] && build=$(mkdir -p "$build" && cd "$build" && pwd)
cd "$(dirname "$0")/.."
build=${build:-$PWD/build-shots}
if [ ! -x "$build/src/app/korvant-desktop" ]; then
  cmake -S . -B "$build" -G Ninja -DKORVANT_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target korvant korvant-desktop
fi
korvant=$build/src/app/korvant
desktop=$build/src/app/korvant-desktop

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
set_option() { "$korvant" config set "$1" "$2" --data-dir "$data" >/dev/null; }
set_option PortEdit 2110
set_option EnableInternalBlacklist true
printf '%s\n' 'offers@spam.test' '.*@bulk-mail\.test' | "$korvant" config set InternalBlacklist - --data-dir "$data" >/dev/null
"$korvant" account add pop.example.test 110 alice secret 300 --no-check --data-dir "$data" >/dev/null
"$korvant" account add mail.example.org 995 bob hunter2 3600 --no-check --data-dir "$data" >/dev/null
# An IMAP mailbox filtered in place (a dry run that also filters the last 30 days at its first
# start; on this machine, since its watch connects while the window is up, and nothing outside
# may be asked), and an IMAP mailbox that receives the mail of an old POP3 account.
"$korvant" account add localhost 993 bob hunter2 300 --imap --scan-existing 30 --dry-run --no-check \
  --data-dir "$data" >/dev/null
"$korvant" account add imap.example.net 993 carol@example.net hunter3 300 --imap --imap-mode deliver --no-check \
  --data-dir "$data" >/dev/null
"$korvant" account add pop.old-isp.test 110 carol oldpass 3600 --deliver-to 4 --no-check --data-dir "$data" >/dev/null

# Stored spam for the Spam page, as the filter leaves it in SPAM/.
mkdir -p "$data/SPAM"
store_spam() {  # store_spam NAME LEVEL INDEX SENDER SUBJECT
  local status=("THIS MESSAGE IS NOT SPAM" "THIS MESSAGE IS POSSIBLY SPAM" "THIS MESSAGE IS MOST LIKELY SPAM" "THIS MESSAGE IS DEFINETLY SPAM")
  printf 'X-KORVANT-Status: %s (INDEX=%s)\r\nFrom: %s\r\nSubject: %s\r\n\r\nbody\r\n.\r\n' \
    "${status[$2]}" "$3" "$4" "$5" >"$data/SPAM/$1.ZOK"
}
store_spam 20261212-081502-6f1c 3 14.25 '"Online Pharmacy" <deals@pharma-direct.test>' \
  '[SPAM !!!] "Lowest prices on all your prescriptions - free overnight shipping to your door"'
store_spam 20261212-093011-a802 2 4.10 'Newsletter <news@bulk-mail.test>' \
  '[SPAM !?!] "Your December newsletter: twelve offers picked for you"'
store_spam 20261213-061544-03de 3 9.80 'offers@spam.test' '[SPAM !!!] "You have won! Claim your prize before Friday"'
store_spam 20261213-070120-c4e9 2 2.75 '"Anna Berg" <anna.berg@example.org>' \
  '[SPAM !?!] "Minutes of the board meeting and next steps for the spring fair"'

# What KORVANT moved to the Junk folders of the IMAP accounts, as its ledger IMAP.DB keeps it.
# Written in the ledger's first layout (version 1), which korvant upgrades in place when it
# opens the file, so these rows stay readable whatever the ledger has become since.
sqlite3 "$data/IMAP.DB" <<'SQL'
CREATE TABLE marks(account TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,
 last_uid INTEGER NOT NULL, PRIMARY KEY(account, folder));
CREATE TABLE moves(id INTEGER PRIMARY KEY, account TEXT NOT NULL, digest TEXT NOT NULL,
 message_id TEXT NOT NULL, sender TEXT NOT NULL, subject TEXT NOT NULL, level INTEGER NOT NULL,
 spam_index TEXT NOT NULL, indicators TEXT NOT NULL, headers TEXT NOT NULL,
 from_folder TEXT NOT NULL, from_validity INTEGER NOT NULL, from_uid INTEGER NOT NULL,
 to_folder TEXT NOT NULL, to_validity INTEGER NOT NULL, to_uid INTEGER NOT NULL, to_uid_floor INTEGER NOT NULL,
 state TEXT NOT NULL, moved_at TEXT NOT NULL, to_junk INTEGER NOT NULL);
CREATE TABLE learned(account TEXT NOT NULL, digest TEXT NOT NULL, class INTEGER NOT NULL,
 folder TEXT NOT NULL, uid INTEGER NOT NULL, learned_at TEXT NOT NULL, PRIMARY KEY(account, digest));
INSERT INTO moves VALUES
 (1, 'bob@localhost:993', 'd1', '<a1@pharma.test>', '"Online Pharmacy" <deals@pharma-direct.test>',
  'Lowest prices on all your prescriptions', 3, '12.60', '', '', 'INBOX', 1, 41, 'Junk', 1, 7, 7,
  'moved', '2026-12-13 08:12:40', 1),
 (2, 'carol@example.net@imap.example.net:993', 'd2', '<b2@bulk.test>', 'Deals <offers@bulk-mail.test>',
  'Your December deals are here', 3, '9.15', '', '', '', 0, 0, 'Junk', 1, 12, 12,
  'moved', '2026-12-13 09:30:05', 1);
PRAGMA user_version=1;
SQL

# Title bars with the title only; the account editor is made wide enough for its whole title.
cat >"$data/openbox.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><titleLayout>LC</titleLayout></theme>
</openbox_config>
XML

# Run on the virtual display: the window manager first (the pictures wait for its frames,
# so it must be up: its check window on the root says so), then the box a second korvant
# shows beside a running daemon, then the pages. The virtual display has no notification
# area; --screenshots keeps the window up.
cat >"$data/shoot.sh" <<'SH'
set -eu
if [ -n "$WM" ]; then
  "$WM" --config-file "$DATA/openbox.xml" >/dev/null 2>&1 &
  tries=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
    tries=$((tries + 1)); [ "$tries" -lt 200 ] || { echo "screenshot.sh: the window manager did not start" >&2; exit 1; }
    sleep 0.05
  done
  export KORVANT_SHOTS_WM=1
fi
# A daemon on a folder of its own (no accounts, so it asks no server anything).
mkdir -p "$DATA/service"
"$KORVANT_CLI" config set PortEdit 2111 --data-dir "$DATA/service" >/dev/null
"$KORVANT_CLI" --headless --data-dir "$DATA/service" >/dev/null 2>&1 &
daemon=$!
tries=0
until [ -S "$DATA/service/.korvant.sock" ]; do  # its socket: the daemon holds the data folder
  tries=$((tries + 1)); [ "$tries" -lt 400 ] || { echo "screenshot.sh: the daemon did not start" >&2; exit 1; }
  sleep 0.05
done
"$KORVANT" --data-dir "$DATA/service" --screenshots "$OUT" 2>/dev/null || true  # ends with 1 after its box
kill "$daemon"; wait "$daemon" || true
exec "$KORVANT" --data-dir "$DATA" --screenshots "$OUT"
SH
wm=$(command -v openbox || true)
xvfb-run -a -s "-screen 0 1280x1024x24" env QT_QPA_PLATFORM=xcb WM="$wm" KORVANT="$desktop" KORVANT_CLI="$korvant" \
  DATA="$data" OUT="$out" sh "$data/shoot.sh"
ls -1 "$out"/*.png
