#!/usr/bin/env python3
"""Time, peak memory and database size of `korvant learn --sent` over a large Sent mbox.

  scripts/sent-mail-bench.py KORVANT [MESSAGES] [PEOPLE]

Writes an mbox of MESSAGES sent messages (default 100,000), each to one or three of PEOPLE
addresses (default 60,000, so the correspondents' bound of 50,000 is reached), one in a
thousand to 10,000 recipients, into a fresh data folder, runs `korvant learn --sent` on it
twice (the second run finds every message known) and prints wall time, peak RSS (VmHWM of
the process, from /usr/bin/time) and the size of LEARNING.DB with its write-ahead log.
Nothing here is a test: it measures.
"""
import os
import subprocess
import sys
import tempfile
import time


def write_mbox(path, messages, people):
    crowd = ', '.join(f'c{i}@crowd.example' for i in range(10000))
    with open(path, 'w') as out:
        for n in range(messages):
            if n % 1000 == 999:
                to = crowd
            elif n % 3 == 0:
                to = ', '.join(f'Person {p} <p{p}@example.net>' for p in (n % people, (n * 7) % people, (n * 13) % people))
            else:
                to = f'p{n % people}@example.net'
            day = 1 + n % 28
            out.write(f'From me Mon Dec 14 10:00:00 2026\n'
                      f'From: Me <me@example.test>\nTo: {to}\nSubject: note {n}\n'
                      f'Message-ID: <sent-{n}@example.test>\nDate: {day} Nov 2026 10:00:00 +0000\n\n'
                      f'Private words of message {n}.\n\n')


def run(korvant, data, mbox):
    start = time.monotonic()
    done = subprocess.run(['/usr/bin/time', '-f', '%M', korvant, 'learn', '--sent', mbox, '--data-dir', data],
                          capture_output=True, text=True)
    seconds = time.monotonic() - start
    peak_kb = int(done.stderr.strip().splitlines()[-1])
    return seconds, peak_kb, done.stdout.strip().replace('\n', '; ')


def main():
    korvant = sys.argv[1]
    messages = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    people = int(sys.argv[3]) if len(sys.argv) > 3 else 60000
    with tempfile.TemporaryDirectory() as folder:
        data = os.path.join(folder, 'data') + '/'
        os.makedirs(data)
        mbox = os.path.join(folder, 'sent.mbox')
        write_mbox(mbox, messages, people)
        print(f'mbox: {messages} messages, {os.path.getsize(mbox) / 1e6:.1f} MB')
        for label in ('first run', 'second run'):
            seconds, peak_kb, summary = run(korvant, data, mbox)
            db = os.path.join(data, 'LEARNING.DB')
            size = sum(os.path.getsize(f) for f in (db, db + '-wal') if os.path.exists(f))
            print(f'{label}: {seconds:.1f} s, peak RSS {peak_kb / 1024:.1f} MB, LEARNING.DB {size / 1e6:.1f} MB: {summary}')
        status = subprocess.run([korvant, 'learn', '--status', '--data-dir', data], capture_output=True, text=True)
        print(next(line for line in status.stdout.splitlines() if line.startswith('known correspondents')))


if __name__ == '__main__':
    main()
