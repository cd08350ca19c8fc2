#!/usr/bin/env bash
# Pictures of the desktop window for reviewing its layout: one PNG per page and one of
# the account editor, taken on a virtual display over a sample data folder. With a window
# manager installed (openbox) the pictures include the title bars.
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
if [ ! -x "$build/src/app/korvant" ]; then
  cmake -S . -B "$build" -G Ninja -DKORVANT_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target korvant
fi
korvant=$build/src/app/korvant

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
set_option() { "$korvant" config set "$1" "$2" --data-dir "$data" >/dev/null; }
set_option PortEdit 2110
set_option EnableInternalBlacklist true
printf '%s\n' 'offers@spam.test' '.*@bulk-mail\.test' | "$korvant" config set InternalBlacklist - --data-dir "$data" >/dev/null
"$korvant" account add pop.example.test 110 alice secret 300 --data-dir "$data" >/dev/null
"$korvant" account add mail.example.org 995 bob hunter2 3600 --data-dir "$data" >/dev/null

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
xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb WM="$wm" KORVANT="$korvant" DATA="$data" OUT="$out" \
  sh -c '[ -n "$WM" ] && { "$WM" --config-file "$DATA/openbox.xml" >/dev/null 2>&1 & sleep 1; }
         exec "$KORVANT" --data-dir "$DATA" --screenshots "$OUT"'
ls -1 "$out"/*.png
