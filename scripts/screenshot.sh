#!/usr/bin/env bash
# Pictures of the desktop window for reviewing its layout: one PNG per page, a refused log-in,
# the question before stored spam is deleted, and the account editor with a password and with
# OAuth 2.0, taken on a virtual display over a sample data folder. With a window manager
# installed (openbox) the pictures include the title bars.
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
"$korvant" account add pop.example.test 110 alice secret 300 --data-dir "$data" >/dev/null
"$korvant" account add mail.example.org 995 bob hunter2 3600 --data-dir "$data" >/dev/null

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

# Title bars with the title only, in a small font, so the narrow account editor shows its whole title.
cat >"$data/openbox.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><titleLayout>LC</titleLayout>
    <font place="ActiveWindow"><name>DejaVu Sans</name><size>7</size></font>
    <font place="InactiveWindow"><name>DejaVu Sans</name><size>7</size></font>
  </theme>
</openbox_config>
XML

# The virtual display has no notification area; --screenshots keeps the window up.
wm=$(command -v openbox || true)
xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb WM="$wm" KORVANT="$desktop" DATA="$data" OUT="$out" \
  sh -c '[ -n "$WM" ] && { "$WM" --config-file "$DATA/openbox.xml" >/dev/null 2>&1 & sleep 1; }
         exec "$KORVANT" --data-dir "$DATA" --screenshots "$OUT"'
ls -1 "$out"/*.png
