#!/usr/bin/env python3
"""Throughput and peak memory of an IMAP account filtered in place, end to end.

    scripts/imap-scan-bench.py [--korvant BINARY] [--messages N] [--corpus DIR] [--keep]

A throw-away Dovecot on loopback (tests/fetch/start-dovecot.sh, IMAP with IDLE and the
Junk and Trash folders) gets N messages in INBOX, cycled from the corpus's spam and ham
with a Message-ID of their own. A scratch data folder gets local-only settings (no
internet blacklists, name look-ups to a loopback port where nobody answers; level 2 store,
level 3 delete) and the account, added with `--imap --scan-existing 1`. The daemon starts
headless; the clock runs from its log line "first start: filtering the N messages" to the
line of the last message handled, so it counts fetching, filtering, moving and the ledger,
not the start-up. The daemon's peak resident memory (VmHWM) is read at the end. The goal:
at least 300 messages per second and at most 150 MB. Nothing here is a test: it measures,
and exits 1 when the run misses the goal. Runs as root (Dovecot).
"""
import argparse
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
START_DOVECOT = ROOT / "tests/fetch/start-dovecot.sh"
GOAL_RATE, GOAL_MB = 300.0, 150.0


def free_port(low, high):
    for port in range(low, high):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    sys.exit(f"no free port in {low}..{high - 1}")


def corpus_messages(corpus):
    files = sorted(p for kind in ("spam", "ham") for p in (corpus / kind).rglob("*") if p.is_file())
    if not files:
        sys.exit(f"no messages below {corpus}/spam and {corpus}/ham")
    texts = []
    for path in files:
        data = path.read_bytes().replace(b"\r\n", b"\n")
        # A message with a Message-ID of its own gets ours instead, so each copy is distinct.
        data = re.sub(rb"(?im)^message-id:[^\n]*\n(?:[ \t][^\n]*\n)*", b"", data, count=1)
        texts.append(data)
    return texts


def fill_inbox(server_dir, count, texts):
    """Writes the messages into alice's Maildir the way start-dovecot.sh deliver does."""
    new = server_dir / "mail/alice/new"
    new.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        text = b"Message-ID: <bench-%d@korvant.test>\n" % (i + 1) + texts[i % len(texts)]
        (new / ("1000000000.M%09dP1.korvant-bench" % (i + 1))).write_bytes(text.replace(b"\n", b"\r\n"))
    subprocess.run(["chown", "-R", "nobody:nogroup", str(server_dir / "mail")], check=True)


def korvant(binary, data, *arguments, stdin=None):
    run = subprocess.run([binary, *arguments, "--data-dir", str(data)], input=stdin, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"korvant {' '.join(arguments)}: {run.stdout}{run.stderr}")


def vm_hwm_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--korvant", default=str(ROOT / "build/src/app/korvant"))
    parser.add_argument("--messages", type=int, default=10000)
    parser.add_argument("--corpus", default=str(ROOT.parent / "shared/corpus"))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folders")
    args = parser.parse_args()

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="kib.", dir="/tmp"))
    scratch.chmod(0o755)  # Dovecot's log-in process reads the user list below it
    server_dir, data = scratch / "d", scratch / "data"
    data.mkdir()
    daemon = None
    imap_port, pop_port = free_port(3100, 3600), free_port(3600, 4096)
    env = dict(os.environ, KORVANT_IMAP_PORT=str(imap_port))
    try:
        server_dir.mkdir()
        subprocess.run([str(START_DOVECOT), "start", str(server_dir), str(pop_port), "plain"], env=env, check=True)
        fill_inbox(server_dir, args.messages, corpus_messages(pathlib.Path(args.corpus)))

        for name, value in (("PortEdit", str(free_port(2000, 3100))), ("EnableExternalBlacklist", "0"),
                            ("EnableExternalGoogle", "0"), ("DnsServers", f"127.0.0.1:{free_port(4096, 5000)}"),
                            ("ActionBox3", "store"), ("ActionBox4", "delete")):
            korvant(args.korvant, data, "config", "set", name, value)
        korvant(args.korvant, data, "account", "add", "127.0.0.1", str(imap_port), "alice", "wonderland", "--imap",
                "--scan-existing", "1")

        log = data / "DEBUG.TXT"
        daemon = subprocess.Popen([args.korvant, "--headless", "--data-dir", str(data)],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        handled = re.compile(rb": INBOX UID \d+: level ")
        started = finished = None
        deadline = time.monotonic() + 900
        # Only what the log gained is read each time, so watching costs the daemon little CPU.
        offset, pending, count = 0, b"", 0
        while finished is None:
            if time.monotonic() > deadline or daemon.poll() is not None:
                sys.exit("the run did not finish; see " + str(log) + (" (kept)" if args.keep else ""))
            if log.exists():
                with open(log, "rb") as f:
                    f.seek(offset)
                    gained = f.read()
                offset += len(gained)
                lines = (pending + gained).split(b"\n")
                pending = lines.pop()
                for line in lines:
                    if started is None and b"first start: filtering the" in line:
                        started = time.monotonic()
                    if started is not None and handled.search(line):
                        count += 1
            if started is not None and count >= args.messages:
                finished = time.monotonic()
            time.sleep(0.05)
        peak = vm_hwm_mb(daemon.pid)
        text = log.read_text(errors="replace")
        counts = {action: len(re.findall(r": INBOX UID \d+: level \d, index [^:]*: " + action, text))
                  for action in ("deliver", "store", "delete")}
        rate = args.messages / (finished - started)
        print(f"{args.messages} messages in {finished - started:.1f} s: {rate:.0f} messages/s, "
              f"peak RSS {peak:.1f} MB (goal >= {GOAL_RATE:.0f}/s, <= {GOAL_MB:.0f} MB)")
        print(f"left in INBOX {counts['deliver']}, moved to Junk {counts['store']}, moved to Trash {counts['delete']}")
        return 0 if rate >= GOAL_RATE and peak <= GOAL_MB else 1
    finally:
        if daemon is not None and daemon.poll() is None:
            daemon.terminate()
            daemon.wait(30)
        subprocess.run([str(START_DOVECOT), "stop", str(server_dir)], check=False)
        if args.keep:
            print("kept", scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
