#!/usr/bin/env bash
# Measures the learning filter on a corpus of sorted mail, offline:
#   - 5-fold cross-validation: learn four fifths, score the fifth (random folds, fixed seed);
#   - a time split: learn the older four fifths by Date, score the newest fifth, which is
#     what a user meets (next month's mail judged by this month's learning).
# Both with the box "Enable bayesian filtering" off and on; reported as the share of spam
# and of ham at levels 2-3 (the levels the default actions store instead of delivering).
#
#   scripts/learn-eval.sh [CORPUS]     (default ../shared/corpus with spam/ and ham/;
#                                       KORVANT=path of the binary, default build/src/app/korvant;
#                                       SCORES=file to keep every scored message's line)
set -euo pipefail
cd "$(dirname "$0")/.."

CORPUS=$(realpath "${1:-../shared/corpus}")
KORVANT=$(realpath "${KORVANT:-build/src/app/korvant}")
[ -d "$CORPUS/spam" ] && [ -d "$CORPUS/ham" ] || { echo "learn-eval: no spam/ and ham/ under $CORPUS" >&2; exit 1; }
[ -x "$KORVANT" ] || { echo "learn-eval: build first ($KORVANT missing)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/korvant-learn-eval-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
SCORES=${SCORES:-$WORK/scores.tsv}
: > "$SCORES"

# Writes $WORK/<split>/{train,test}/{spam,ham}/ as copies, one split per evaluation round.
/usr/bin/python3 - "$CORPUS" "$WORK" <<'PY'
import email.utils, os, random, shutil, sys
corpus, work = sys.argv[1], sys.argv[2]

def date_of(path):
    with open(path, 'rb') as f:
        for raw in f:
            line = raw.decode('latin-1').rstrip('\r\n')
            if not line:
                break
            if line.lower().startswith('date:'):
                try:
                    return email.utils.parsedate_to_datetime(line[5:].strip()).timestamp()
                except Exception:
                    return 0.0
    return 0.0

def place(split, part, label, path):
    target = os.path.join(work, split, part, label)
    os.makedirs(target, exist_ok=True)
    shutil.copy(path, target)

rng = random.Random(21)
for label in ('spam', 'ham'):
    folder = os.path.join(corpus, label)
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder))
    shuffled = files[:]
    rng.shuffle(shuffled)
    for i, path in enumerate(shuffled):
        fold = i % 5
        for k in range(5):
            place('fold%d' % k, 'test' if k == fold else 'train', label, path)
    by_date = sorted(files, key=date_of)
    cut = len(by_date) * 4 // 5
    for i, path in enumerate(by_date):
        place('time', 'train' if i < cut else 'test', label, path)
PY

# Counts of spam and ham at levels 2-3 for one scored folder, appended to $SCORES.
score() {  # data-dir split label
  "$KORVANT" filter --batch "$WORK/$2/test/$3" --no-network --data-dir "$1" | grep -v '^messages ' |
    sed "s|^|$2\t$3\t$(basename "$1")\t|" >> "$SCORES"
}

for split in fold0 fold1 fold2 fold3 fold4 time; do
  for box in off on; do
    data="$WORK/$split-data-$box"
    mkdir -p "$data"
    "$KORVANT" config set EnableBayesianFilter "$([ $box = on ] && echo 1 || echo 0)" --data-dir "$data" >/dev/null 2>&1
    [ $box = on ] && "$KORVANT" learn --spam "$WORK/$split/train/spam" --ham "$WORK/$split/train/ham" \
      --data-dir "$data" >/dev/null
    score "$data" "$split" spam
    score "$data" "$split" ham
  done
  echo "learn-eval: $split done" >&2
done

/usr/bin/python3 - "$SCORES" <<'PY'
import collections, sys
counts = collections.Counter()
for line in open(sys.argv[1], encoding='latin-1'):
    split, label, data, name, level = line.split('\t')[:5]
    kind = 'time split' if split == 'time' else '5-fold random'
    box = 'on' if data.endswith('-on') else 'off'
    counts[(kind, box, label, 'all')] += 1
    if int(level) >= 2:
        counts[(kind, box, label, 'high')] += 1
print('%-14s %-4s %24s %24s' % ('evaluation', 'box', 'spam at levels 2-3', 'ham at levels 2-3'))
for kind in ('5-fold random', 'time split'):
    for box in ('off', 'on'):
        cells = []
        for label in ('spam', 'ham'):
            high, total = counts[(kind, box, label, 'high')], counts[(kind, box, label, 'all')]
            cells.append('%d/%d (%.1f %%)' % (high, total, 100.0 * high / max(total, 1)))
        print('%-14s %-4s %24s %24s' % (kind, box, cells[0], cells[1]))
PY
