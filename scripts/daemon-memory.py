#!/usr/bin/env python3
"""Peak memory of the korvant daemon while it fetches and filters several large messages at once.

    scripts/daemon-memory.py [--korvant BINARY] [--size MB] [--messages N] [--deliver] [--keep DIR]

A throw-away Dovecot (tests/fetch/start-dovecot.sh; needs root and dovecot) gets N mailboxes
with one message of SIZE MB each (default: seven of 50 MB, as many as the daemon filters at
once). A scratch data folder gets one account per mailbox, all checked every 30 s, with DNS
pointed at a loopback name server that never answers (a slow name server keeps every filter
busy for its DNS budget of 20 s, so all of them are in flight together). The daemon starts
headless; its first pass fetches all mailboxes together, and every message goes fetch ->
hand-off -> filter -> store.
The script reads the daemon's resident memory when idle, counts the safety copies in TEMP/
(one per message being filtered) every 20 ms, and once every message is stored reads the
peak (VmHWM). The goal: a peak of at most 600 MB for seven 50 MB messages. Nothing here is a
test: it measures, and exits 1 when the goal is missed or a message was not stored.

With --deliver the accounts deliver into an IMAP delivery target on the same Dovecot (user
"target"): a message goes fetch -> filter -> OUTBOX/ -> APPEND, and the peak is read once the
outbox is empty. The goal there: at most twice the message size above idle for one message
(--deliver --messages 1 --size 30).
"""
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from process_memory import free_port, korvant_binary, parser_with_common_options, status

MB = 1 << 20
HERE = os.path.dirname(os.path.abspath(__file__))
DOVECOT = os.path.join(HERE, "..", "tests", "fetch", "start-dovecot.sh")
PASSWORD = "Bench-Password-1"


def message(size, number):
    line = b"abcdefghijklmnopqrstuvwxyz0123456789" * 2 + b"xyzw\r\n"
    # Recipients at ten domains: their mail-exchanger look-ups spend the whole DNS budget.
    recipients = b", ".join(b"reader@domain%d.example.test" % i for i in range(10))
    head = (b"From: bench@example.test\r\nTo: " + recipients + b"\r\n"
            b"Subject: large message %d\r\nMessage-ID: <%d@example.test>\r\n\r\n" % (number, number))
    return head + line * ((size - len(head)) // len(line))


def korvant_tool(korvant, folder, *arguments, stdin=None):
    subprocess.run([korvant, *arguments, "--data-dir", folder], input=stdin, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def delivered(folder, mailboxes):
    """Messages appended to the target's mailbox, once nothing waits in the outbox."""
    if glob.glob(os.path.join(folder, "OUTBOX", "*.OUT")):
        return 0
    target = os.path.join(mailboxes, "mail", "target")
    return len(glob.glob(os.path.join(target, "new", "*")) + glob.glob(os.path.join(target, "cur", "*")) +
               glob.glob(os.path.join(target, ".*", "new", "*")) + glob.glob(os.path.join(target, ".*", "cur", "*")))


def stored(folder):
    """Fetched messages stored so far (the welcome mail of the first start is not one)."""
    count = 0
    for path in glob.glob(os.path.join(folder, "MAIL", "*.ZOK")) + glob.glob(os.path.join(folder, "SPAM", "*.ZOK")):
        with open(path, "rb") as f:
            count += b"X-KORVANT-Received: from 127.0.0.1" in f.read(4096)
    return count


def main():
    parser = parser_with_common_options(__doc__, "copy the data folder (with its DEBUG.TXT) here")
    parser.add_argument("--messages", type=int, default=7, help="mailboxes, one message each (default 7)")
    parser.add_argument("--deliver", action="store_true", help="deliver into an IMAP target instead of MAIL/")
    args = parser.parse_args()
    korvant = korvant_binary(args.korvant)
    if os.geteuid() != 0 or shutil.which("dovecot") is None:
        sys.exit("needs root and dovecot (scripts/install-deps.sh installs it)")

    mailboxes = tempfile.mkdtemp(prefix="kvmem", dir="/tmp")  # Dovecot's socket paths must stay short
    folder = tempfile.mkdtemp(prefix="korvant-daemon-memory-")
    daemon = None
    pop3 = free_port()
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # takes the queries, answers none
    silent.bind(("127.0.0.1", 0))
    users = [f"user{i}" for i in range(1, args.messages + 1)]
    imap = free_port(low=2000) if args.deliver else None
    environment = dict(os.environ, KORVANT_IMAP_PORT=str(imap)) if imap else None
    targets = [f"target:{PASSWORD}"] if imap else []
    try:
        subprocess.run([DOVECOT, "start", mailboxes, str(pop3), "plain", *[f"{u}:{PASSWORD}" for u in users], *targets],
                       check=True, stdout=subprocess.DEVNULL, env=environment)
        for number, user in enumerate(users, 1):
            path = os.path.join(mailboxes, f"{user}.eml")
            with open(path, "wb") as f:
                f.write(message(args.size * MB, number))
            subprocess.run([DOVECOT, "deliver", mailboxes, user, path], check=True)
            os.remove(path)

        for name, value in (("PortEdit", str(free_port())), ("DoVersionCheck", "0"),
                            ("DeliverStatistics", "0"), ("EnableExternalBlacklist", "0"),
                            ("DnsServers", f"127.0.0.1:{silent.getsockname()[1]}")):
            korvant_tool(korvant, folder, "config", "set", name, value)
        deliver = []
        if imap:
            korvant_tool(korvant, folder, "account", "add", "127.0.0.1", str(imap), "target", PASSWORD, "--imap",
                         "--imap-mode", "deliver", "--security", "plain")
            deliver = ["--deliver-to", "1"]
        for user in users:
            korvant_tool(korvant, folder, "account", "add", "127.0.0.1", str(pop3), user, PASSWORD, "30", *deliver)

        daemon = subprocess.Popen([korvant, "--headless", "--data-dir", folder],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(3)
        idle = status(daemon.pid, "VmRSS")
        in_flight, started = 0, time.time()
        deadline = started + 600
        done = (lambda: delivered(folder, mailboxes)) if imap else (lambda: stored(folder))
        while time.time() < deadline and (done() < len(users) or glob.glob(os.path.join(folder, "TEMP", "*.TMP"))):
            in_flight = max(in_flight, len(glob.glob(os.path.join(folder, "TEMP", "*.TMP"))))
            time.sleep(0.02)
        peak = status(daemon.pid, "VmHWM")
        count = done()
        goal = 600 * MB if args.size == 50 and args.messages == 7 and not imap else None
        if imap and args.messages == 1:
            goal = idle + 2 * args.size * MB
        ok = count == len(users) and (goal is None or peak <= goal)
        print(f"{len(users)} messages of {args.size} MB: {'delivered' if imap else 'stored'} {count} in "
              f"{time.time() - started:5.1f} s, at most {in_flight} filtered at once; idle {idle / MB:6.1f} MB, "
              f"peak {peak / MB:6.1f} MB" + (f", goal {goal / MB:.0f} MB" if goal else "") + ("" if ok else "  MISSED"))
        return 0 if ok else 1
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait(60)
        subprocess.run([DOVECOT, "stop", mailboxes], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        silent.close()
        if args.keep:
            shutil.copytree(folder, args.keep, dirs_exist_ok=True,
                            ignore=shutil.ignore_patterns("*.ZOK"))
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(mailboxes, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
