#!/usr/bin/env bash
# Compares settings of the learning filter on the dev corpus, on the splits of
# scripts/learn-eval.sh (5 random folds with its seed, and the time split: the older four
# fifths by Date learn, the newest fifth is judged). For each setting: spam and ham at
# levels 2-3 with the box ticked, and the learner's probability alone as a threshold sweep
# (spam caught while at most 1 % or 2 % of the ham passes the threshold).
#
#   scripts/learner-variants.sh [CORPUS] [SPEC...]
#       CORPUS default ../shared/corpus; SPEC "name:key=value,..." (see
#       bench/learner_variants.cpp; unnamed keys keep the shipped values),
#       default rows A and B of the README's table;
#       TOOL=path of korvant_learner_variants, default build/bench/korvant_learner_variants;
#       SCORES=file to keep every judged message's probability and level.
set -euo pipefail
cd "$(dirname "$0")/.."

CORPUS=$(realpath "${1:-../shared/corpus}")
shift || true
TOOL=$(realpath "${TOOL:-build/bench/korvant_learner_variants}")
[ -d "$CORPUS/spam" ] && [ -d "$CORPUS/ham" ] || { echo "learner-variants: no spam/ and ham/ under $CORPUS" >&2; exit 1; }
[ -x "$TOOL" ] || { echo "learner-variants: build first ($TOOL missing)" >&2; exit 1; }

if [ $# -eq 0 ]; then
  set -- \
    "A footers kept:footers=keep" \
    "B footers dropped:footers=drop"
fi

WORK=$(mktemp -d /tmp/korvant-learner-variants-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# The splits exactly as learn-eval.sh draws them.
/usr/bin/python3 - "$CORPUS" > "$WORK/splits.tsv" <<'PY'
import os, sys
sys.path.insert(0, os.path.join(os.getcwd(), 'scripts'))
from corpus_splits import corpus_files, in_date_order, random_folds  # noqa: E402

files = corpus_files(sys.argv[1])
folds = random_folds(files)
for label, paths in files.items():
    fold = {path: k for k, members in enumerate(folds[label]) for path in members}
    dated = in_date_order(paths)
    cut = len(dated) * 4 // 5
    part = {path: ('train' if i < cut else 'test') for i, path in enumerate(dated)}
    for path in paths:
        print('%s/%s\t%d\t%s' % (label, os.path.basename(path), fold[path], part[path]))
PY

args=()
for spec in "$@"; do args+=(--variant "$spec"); done
[ -n "${SCORES:-}" ] && args+=(--scores "$SCORES")
KORVANT_CORPUS="$CORPUS" nice "$TOOL" --splits "$WORK/splits.tsv" "${args[@]}"
