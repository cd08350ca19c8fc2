#!/usr/bin/env bash
# Measures the filter with and without learning on a corpus of sorted mail, offline:
#   - 5-fold cross-validation: learn four fifths, judge the fifth (random folds, fixed
#     seed; the five judged fifths pooled);
#   - a time split: learn the older four fifths by Date, judge the newest fifth, which is
#     what a user meets (next month's mail judged by this month's learning);
#   - a train-on-error stream: every message in Date order is judged, then learned if the
#     judgement was wrong (spam below level 2, ham at level 2 or 3), as a user who only
#     corrects mistakes teaches it;
#   - automatic learning: learn the older half by Date, then ask for each message of the
#     newer half what the daemon would learn from it by itself.
# Three ways of judging: the box "Enable bayesian filtering" off; on with the printed
# weights and learning step (the learned weighting reset after each learning); on with the
# learned weighting. Reported: the share of spam and of ham at levels 2-3 (the levels the
# default actions store instead of delivering), and the share of spam above the index cut
# that lets through at most 1 % and 2 % of the ham.
#
#   scripts/learn-eval.sh [CORPUS]     (default ../shared/corpus with spam/ and ham/;
#                                       KORVANT=path of the binary, default build/src/app/korvant;
#                                       JOBS=parallel runs, default 2; STREAM=0 skips the stream;
#                                       MODES=off,printed,learned (default) or a part of it;
#                                       SCORES=file to keep every judged message's line)
set -euo pipefail
cd "$(dirname "$0")/.."

CORPUS=$(realpath "${1:-../shared/corpus}")
KORVANT=$(realpath "${KORVANT:-build/src/app/korvant}")
[ -d "$CORPUS/spam" ] && [ -d "$CORPUS/ham" ] || { echo "learn-eval: no spam/ and ham/ under $CORPUS" >&2; exit 1; }
[ -x "$KORVANT" ] || { echo "learn-eval: build first ($KORVANT missing)" >&2; exit 1; }

WORK=$(mktemp -d /tmp/korvant-learn-eval-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

/usr/bin/python3 - "$CORPUS" "$WORK" "$KORVANT" "${JOBS:-2}" "${STREAM:-1}" "${SCORES:-}" \
  "${MODES:-off,printed,learned}" <<'PY'
import concurrent.futures, math, os, shutil, subprocess, sys

sys.path.insert(0, os.path.join(os.getcwd(), 'scripts'))
from corpus_splits import corpus_files, date_of, in_date_order, random_folds  # noqa: E402

corpus, work, korvant, jobs, stream_on, scores_path, modes = sys.argv[1:8]
jobs = max(1, int(jobs))
MODES = tuple(m for m in ('off', 'printed', 'learned') if m in modes.split(','))


def run(*args):
    return subprocess.run([korvant, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          encoding='latin-1')


def new_data(name, mode):
    data = os.path.join(work, name)
    os.makedirs(data)
    run('config', 'set', 'EnableBayesianFilter', '0' if mode == 'off' else '1', '--data-dir', data)
    return data


def learn(data, mode, spam=(), ham=()):
    if mode == 'off' or not (spam or ham):
        return
    args = ['learn', '--data-dir', data]
    if spam:
        args += ['--spam', *spam]
    if ham:
        args += ['--ham', *ham]
    run(*args)
    if mode == 'printed':  # today's learning step: no learned weighting
        run('learn', '--reset-weights', '--data-dir', data)


def place(folder, paths):
    os.makedirs(folder)
    for p in paths:
        shutil.copy(p, folder)
    return folder


def judge(data, folder, explain=False):
    """{basename: (level, index, explanation lines)} of every message below folder."""
    args = ['filter', '--batch', folder, '--no-network', '--data-dir', data] + (['--explain'] if explain else [])
    result, current = {}, None
    for line in run(*args).stdout.splitlines():
        cells = line.split('\t')
        if line.startswith(folder) and len(cells) >= 3:
            current = os.path.basename(cells[0])
            result[current] = [int(cells[1]), float(cells[2]), []]
        elif current is not None and line:
            result[current][2].append(line)
    return result


def split_round(name, mode, train, test):
    """Learns train {label: paths}, judges test {label: paths}; rows (label, level, index)."""
    data = new_data('%s-%s' % (name, mode), mode)
    learn(data, mode, train['spam'], train['ham'])
    rows = []
    for label in ('spam', 'ham'):
        folder = place(os.path.join(work, '%s-%s-test-%s' % (name, mode, label)), test[label])
        for base, (level, index, _) in sorted(judge(data, folder).items()):
            rows.append((label, level, index, base))
    return rows


def stream(mode, ordered):
    data = new_data('stream-%s' % mode, mode)
    rows = []
    for label, path in ordered:
        out = run('filter', '--summary', '--no-network', '--data-dir', data, path).stdout.split('\t')
        level, index = int(out[1]), float(out[2])
        rows.append((label, level, index, os.path.basename(path)))
        if (label == 'spam') != (level >= 2):
            learn(data, mode, **{label: [path]})
    return rows


def autolearn(older, newer):
    data = new_data('auto-learned', 'learned')
    learn(data, 'learned', older['spam'], older['ham'])
    found = {}
    for label in ('spam', 'ham'):
        folder = place(os.path.join(work, 'auto-test-%s' % label), newer[label])
        for base, (level, index, lines) in judge(data, folder, explain=True).items():
            verdict = next((l for l in lines if l.startswith('automatic learning:')), '')
            rules = float(verdict.split("rules' index ")[1].split(',')[0]) if "rules' index " in verdict else 0.0
            learner = float(verdict.split('learner ')[1].split(' %')[0]) / 100 if '% spam' in verdict else None
            found[(label, base)] = (verdict, level, rules, learner)
    return found


def caught_at(rows, ham_share):
    ham = sorted((r[2] for r in rows if r[0] == 'ham'), reverse=True)
    spam = [r[2] for r in rows if r[0] == 'spam']
    allowed = int(math.floor(ham_share * len(ham) + 1e-9))
    cut = ham[allowed] if allowed < len(ham) else -math.inf
    return sum(1 for s in spam if s > cut), len(spam)


def cells(rows):
    out = []
    for label in ('spam', 'ham'):
        total = sum(1 for r in rows if r[0] == label)
        high = sum(1 for r in rows if r[0] == label and r[1] >= 2)
        out.append('%d/%d (%.1f %%)' % (high, total, 100.0 * high / max(total, 1)))
    for share in (0.01, 0.02):
        got, total = caught_at(rows, share)
        out.append('%.1f %%' % (100.0 * got / max(total, 1)))
    return out


files = corpus_files(corpus)
folds = random_folds(files)
dated = {label: in_date_order(paths) for label, paths in files.items()}

tasks = {}
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for mode in MODES:
        for k in range(5):
            train = {l: [p for i in range(5) if i != k for p in folds[l][i]] for l in files}
            test = {l: folds[l][k] for l in files}
            tasks[('5-fold random', mode, k)] = pool.submit(split_round, 'fold%d' % k, mode, train, test)
        cut = {l: len(dated[l]) * 4 // 5 for l in files}
        tasks[('time split', mode, 0)] = pool.submit(
            split_round, 'time', mode, {l: dated[l][:cut[l]] for l in files}, {l: dated[l][cut[l]:] for l in files})
    half = {l: len(dated[l]) // 2 for l in files}
    auto = pool.submit(autolearn, {l: dated[l][:half[l]] for l in files}, {l: dated[l][half[l]:] for l in files}) \
        if 'learned' in MODES else None
    if stream_on == '1':
        ordered = sorted(((l, p) for l in files for p in files[l]), key=lambda lp: (date_of(lp[1]), lp[1]))
        for mode in MODES:
            tasks[('train-on-error', mode, 0)] = pool.submit(stream, mode, ordered)
    results = {key: task.result() for key, task in tasks.items()}
    auto = auto.result() if auto else None

if scores_path:
    with open(scores_path, 'w', encoding='latin-1') as f:
        for (kind, mode, k), rows in sorted(results.items()):
            for label, level, index, base in rows:
                f.write('%s\t%d\t%s\t%s\t%s\t%d\t%.2f\n' % (kind, k, mode, label, base, level, index))

print('%-15s %-8s %22s %22s %14s %14s' % ('evaluation', 'judging', 'spam at levels 2-3', 'ham at levels 2-3',
                                          'spam @1% ham', 'spam @2% ham'))
for kind in ('5-fold random', 'time split', 'train-on-error'):
    for mode in MODES:
        rows = [r for (kd, md, _), rs in results.items() if kd == kind and md == mode for r in rs]
        if rows:
            print('%-15s %-8s %22s %22s %14s %14s' % (kind, mode, *cells(rows)))

if auto is None:
    sys.exit(0)
print('\nautomatic learning on the newer half by Date, after learning the older half (learned weighting):')
for label in ('spam', 'ham'):
    verdicts = [v for (l, _), v in auto.items() if l == label]
    as_spam = sum(1 for v in verdicts if v[0].startswith('automatic learning: would learn it as spam'))
    as_ham = sum(1 for v in verdicts if v[0].startswith('automatic learning: would learn it as ham'))
    # The corpus has no authentication results: what the ham rule would learn if every From
    # were authenticated, and what the rule it replaces (the rules' index alone) learned.
    agree_ham = sum(1 for _, level, rules, p in verdicts if rules <= 0 and p is not None and p <= 0.01 and level == 0)
    old_ham = sum(1 for _, level, rules, _ in verdicts if rules <= 0 and level == 0)
    print('  %-4s %4d messages: learned as spam %3d, as ham %3d; as ham if every From were authenticated %3d;'
          ' by the rules\' index alone as ham %3d' % (label, len(verdicts), as_spam, as_ham, agree_ham, old_ham))
PY
