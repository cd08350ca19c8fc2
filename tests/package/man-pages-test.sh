#!/usr/bin/env bash
# The manual pages against the programs they describe: every command and every option that
# --help lists is in the page, and groff reads the pages without a warning.
#   tests/package/man-pages-test.sh KORVANT KORVANT_DESKTOP DIST_DIR
set -euo pipefail
korvant=${1:?usage: man-pages-test.sh KORVANT KORVANT_DESKTOP DIST_DIR}
desktop=${2:?}
dist=${3:?}
failures=0
complain() { echo "man-pages-test: $*"; failures=$((failures + 1)); }

# The page as plain words: no font changes, "\-" as "-".
page_text() { sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\e/\\/g' "$1"; }

# The names under "Subcommands:" of a --help text.
subcommands() { "$@" --help | awk '/^Subcommands:/ {on = 1; next} on && /^  [a-z]/ {print $1} on && /^$/ {on = 0}'; }

# The long options of a --help text.
long_options() { "$@" --help | grep -oE '^ +(-[a-zA-Z],)?--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | grep -vx -- '--help'; }

check_page() {  # check_page PAGE PROGRAM...: the program's options are in the page
  local page=$1 text
  shift
  text=$(page_text "$page")
  for option in $(long_options "$@"); do
    grep -qF -- "$option" <<<"$text" || complain "$(basename "$page") lacks $(basename "$1") ${*:2} $option"
  done
}

for page in "$dist/korvant.1" "$dist/korvant-desktop.1"; do
  warnings=$(groff -man -ww -z "$page" 2>&1 || true)
  [ -z "$warnings" ] || complain "groff warns about $(basename "$page"): $warnings"
done
check_page "$dist/korvant.1" "$korvant"
check_page "$dist/korvant-desktop.1" "$desktop"
korvant_text=$(page_text "$dist/korvant.1")
for command in $(subcommands "$korvant"); do
  check_page "$dist/korvant.1" "$korvant" "$command"
  subs=$(subcommands "$korvant" "$command")
  if [ -z "$subs" ]; then
    grep -qE "^\.SS \"korvant $command( |\")" <<<"$korvant_text" || complain "korvant.1 has no section for korvant $command"
  fi
  for sub in $subs; do
    grep -qE "^\.SS \"korvant $command $sub( |\")" <<<"$korvant_text" ||
      complain "korvant.1 has no section for korvant $command $sub"
    check_page "$dist/korvant.1" "$korvant" "$command" "$sub"
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "man-pages-test: both pages cover every command and option"
