#!/usr/bin/env python3
"""Peak memory of the korvant daemon while one client retrieves a 50 MB message.

    scripts/pop3-memory.py [--korvant BINARY] [--size MB] [--sessions N] [--keep DIR]

For each message shape (ordinary 76-character lines; the same with one 10 MB line in the
middle) a scratch data folder gets the message in MAIL/, the daemon starts headless on a
free port, and its resident memory is read when it is idle. The peak counter is then
reset (/proc/PID/clear_refs), one client logs in, retrieves the message with RETR and
throws the bytes away, and the daemon's peak (VmHWM) is read. The goal: peak over the
idle daemon at most 2 x the longest line + 1 MB. With --sessions N, N - 1 further sessions
retrieve the message again and the resident memory after all of them is shown too.
Nothing here is a test: it measures, and exits 1 when a shape misses the goal.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from process_memory import free_port, korvant_binary, parser_with_common_options, status

MB = 1 << 20
USER, PASSWORD = "bench", "Bench-Password-1"


def message(size, long_line):
    line = b"abcdefghijklmnopqrstuvwxyz0123456789" * 2 + b"xyzw"  # 76 bytes
    head = b"From: bench@example.test\r\nSubject: large\r\n\r\n"
    body_lines = (size - len(head) - long_line) // (len(line) + 2)
    half = body_lines // 2
    parts = [head, (b"." + line[1:] + b"\r\n") * 1, (line + b"\r\n") * half]
    if long_line:
        parts.append(b"L" * long_line + b"\r\n")
    parts += [(line + b"\r\n") * (body_lines - half - 1), b".\r\n"]
    return b"".join(parts), max(len(line), long_line)


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buffer = b""
        self.line()

    def line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise RuntimeError("server closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def command(self, text):
        self.sock.sendall(text.encode() + b"\r\n")
        reply = self.line()
        if not reply.startswith(b"+OK"):
            raise RuntimeError(f"{text}: {reply!r}")
        return reply

    def retrieve(self, number):
        """Reads a multi-line reply to its end without keeping it; returns its byte count."""
        self.command(f"RETR {number}")
        total, tail = 0, self.buffer
        self.buffer = b""
        while True:
            total += len(tail)
            if tail.endswith(b"\r\n.\r\n") or tail == b".\r\n":
                return total
            keep = tail[-4:]
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise RuntimeError("closed inside RETR")
            total -= len(keep)
            tail = keep + chunk


def retrieve_once(port):
    client = Client(port)
    client.command(f"USER {USER}")
    client.command(f"PASS {PASSWORD}")
    client.command("LIST")
    entries = []
    while True:
        line = client.line()
        if line == b".":
            break
        n, octets = line.split()
        entries.append((int(octets), int(n)))
    _, number = max(entries)
    started = time.time()
    received = client.retrieve(number)
    seconds = time.time() - started
    client.command("QUIT")
    client.sock.close()
    return received, seconds


def run_shape(korvant, name, size, long_line, sessions, keep):
    folder = tempfile.mkdtemp(prefix=f"korvant-pop3mem-{name}-")
    daemon = None
    try:
        text, longest = message(size, long_line)
        os.makedirs(os.path.join(folder, "MAIL"))
        with open(os.path.join(folder, "MAIL", "20040105-120000-" + "b" * 32 + ".ZOK"), "wb") as f:
            f.write(text)
        port = free_port(host="0.0.0.0")
        def config(name, value, stdin=None):
            subprocess.run([korvant, "config", "set", name, value, "--data-dir", folder],
                           input=stdin, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        config("PortEdit", str(port))
        config("UsernameEdit", USER)
        config("PasswordEdit", "-", stdin=PASSWORD.encode() + b"\n")
        config("DoVersionCheck", "false")
        config("DeliverStatistics", "false")
        daemon = subprocess.Popen([korvant, "--headless", "--data-dir", folder],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = os.path.join(folder, "DEBUG.TXT")
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(log) and f"POP3-server started on port {port}" in open(log, errors="replace").read():
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("the daemon did not start its server")
        time.sleep(1.0)  # let start-up settle
        idle = status(daemon.pid, "VmRSS")
        with open(f"/proc/{daemon.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak counter starts again at the current size
        received, seconds = retrieve_once(port)
        peak = status(daemon.pid, "VmHWM")
        for _ in range(sessions - 1):
            retrieve_once(port)
        time.sleep(0.5)  # the last session's thread ends
        after = status(daemon.pid, "VmRSS")
        goal = 2 * longest + MB
        over = peak - idle
        print(f"{name:10} message {len(text) / MB:6.1f} MB  longest line {longest / 1024:8.1f} KB  "
              f"sent {received / MB:6.1f} MB in {seconds:5.2f} s  idle {idle / MB:6.1f} MB  "
              f"peak {peak / MB:6.1f} MB  over idle {over / MB:6.2f} MB  goal {goal / MB:6.2f} MB  "
              f"after {sessions} sessions {after / MB:6.1f} MB  {'ok' if over <= goal else 'MISSED'}")
        return over <= goal
    finally:
        if daemon:
            daemon.terminate()
            daemon.wait(30)
        if keep:
            shutil.copytree(folder, os.path.join(keep, name), dirs_exist_ok=True)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = parser_with_common_options(__doc__, "copy each data folder (with its DEBUG.TXT) here")
    parser.add_argument("--sessions", type=int, default=1, help="sessions that retrieve the message (default 1)")
    args = parser.parse_args()
    korvant = korvant_binary(args.korvant)
    ok = True
    for name, long_line in (("lines", 0), ("long-line", 10 * MB)):
        ok = run_shape(korvant, name, args.size * MB, long_line, max(1, args.sessions), args.keep) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
