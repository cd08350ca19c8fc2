"""How the learning measurements split the dev corpus, the same for every script that uses
them (scripts/learn-eval.sh, scripts/learner-variants.sh): five random folds drawn with a
fixed seed, and the messages of each class in Date order (for the time split and the stream).
"""
import email.utils
import os
import random

LABELS = ('spam', 'ham')
SEED = 21


def date_of(path):
    """The message's Date header as a timestamp; 0 when there is none or it cannot be read."""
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


def corpus_files(corpus):
    """{label: sorted paths} of CORPUS/spam and CORPUS/ham."""
    return {label: sorted(os.path.join(corpus, label, n) for n in os.listdir(os.path.join(corpus, label)))
            for label in LABELS}


def random_folds(files):
    """{label: five lists of paths}: each class shuffled with the fixed seed, dealt in turn."""
    rng = random.Random(SEED)
    folds = {}
    for label in LABELS:
        shuffled = files[label][:]
        rng.shuffle(shuffled)
        folds[label] = [shuffled[i::5] for i in range(5)]
    return folds


def in_date_order(paths):
    """The paths by Date, ties by path."""
    return sorted(paths, key=lambda p: (date_of(p), p))
