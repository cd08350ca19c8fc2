#!/usr/bin/env bash
# Pictures of the desktop window for reviewing its layout: one PNG per page and one of
# the account editor, taken on a virtual display over a sample data folder.
#   scripts/screenshot.sh OUTDIR [BUILD_DIR]      (BUILD_DIR default: build-shots, built here)
set -euo pipefail
out=${1:?usage: scripts/screenshot.sh OUTDIR [BUILD_DIR]}
cd "$(dirname "$0")/.."
build=${2:-build-shots}
if [ ! -x "$build/src/app/korvant" ]; then
  cmake -S . -B "$build" -G Ninja -DKORVANT_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target korvant
fi
korvant=$PWD/$build/src/app/korvant
mkdir -p "$out"
out=$(cd "$out" && pwd)

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
set_option() { "$korvant" config set "$1" "$2" --data-dir "$data" >/dev/null; }
set_option PortEdit 2110
set_option EnableInternalBlacklist true
printf '%s\n' 'offers@spam.test' '.*@bulk-mail\.test' | "$korvant" config set InternalBlacklist - --data-dir "$data" >/dev/null
"$korvant" account add pop.example.test 110 alice secret 300 --data-dir "$data" >/dev/null
"$korvant" account add mail.example.org 995 bob hunter2 3600 --data-dir "$data" >/dev/null

# The virtual display has no notification area; --screenshots keeps the window up.
xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb \
  "$korvant" --data-dir "$data" --screenshots "$out"
ls -1 "$out"/*.png
