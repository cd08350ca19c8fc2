#!/usr/bin/env bash
# Checks that `korvant filter --summary` still says, for every message of the dev corpus,
# exactly what tests/fixtures/corpus-summary.tsv recorded: level, index and reasons, byte for
# byte. Speed work must leave the verdicts alone.
#
#   scripts/check-summary.sh KORVANT [CORPUS] [BATCH_OUTPUT]
#
# BATCH_OUTPUT: the output of an earlier `korvant filter --batch CORPUS --summary` to check
# instead of running one. Exits 77 (skipped) when the corpus is not there.
set -euo pipefail
cd "$(dirname "$0")/.."

KORVANT=$1
CORPUS=${2:-../shared/corpus}
EXPECTED=tests/fixtures/corpus-summary.tsv
[ -d "$CORPUS/spam" ] && [ -d "$CORPUS/ham" ] || { echo "check-summary: no corpus at $CORPUS"; exit 77; }

WORK=$(mktemp -d /tmp/korvant-summary-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
if [ -n "${3:-}" ]; then
  cp "$3" "$WORK/batch.out"
else
  mkdir -p "$WORK/corpus" "$WORK/data"
  ln -s "$(realpath "$CORPUS/spam")" "$WORK/corpus/spam"
  ln -s "$(realpath "$CORPUS/ham")" "$WORK/corpus/ham"
  "$KORVANT" filter --batch "$WORK/corpus" --summary --no-network --data-dir "$WORK/data" > "$WORK/batch.out"
fi
# Message lines only, named as in the expected file, without the time column.
grep -P '\t[0-3]\t' "$WORK/batch.out" | sed -E 's#^.*/((spam|ham)/[^/\t]*)\t#\1\t#' | cut -f1-4 > "$WORK/actual.tsv"
if ! diff -u "$EXPECTED" "$WORK/actual.tsv" > "$WORK/diff"; then
  echo "check-summary: the verdicts changed:"
  head -40 "$WORK/diff"
  exit 1
fi
echo "check-summary: $(wc -l < "$EXPECTED") verdicts unchanged"
