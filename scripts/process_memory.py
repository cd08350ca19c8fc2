"""What the memory scripts (pop3-memory.py, daemon-memory.py) share: their common options, a
free local port and a process's memory figures from /proc."""
import argparse
import os
import socket
import sys

def parser_with_common_options(description, keep_help):
    """--korvant (the binary), --size (of each message in MB) and --keep (a folder for the data)."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "src", "app", "korvant")
    parser.add_argument("--korvant", default=default)
    parser.add_argument("--size", type=int, default=50, help="message size in MB (default 50)")
    parser.add_argument("--keep", help=keep_help)
    return parser


def korvant_binary(path):
    """The binary's real path; ends the script with a hint when it was not built."""
    korvant = os.path.realpath(path)
    if not os.access(korvant, os.X_OK):
        sys.exit(f"no korvant binary at {korvant} (build first or pass --korvant)")
    return korvant


def free_port(low=3100, high=4096, host="127.0.0.1"):
    for port in range(low, high):
        with socket.socket() as s:
            try:
                s.bind((host, port))
                return port
            except OSError:
                continue
    sys.exit("no free port in %d..%d" % (low, high - 1))


def status(pid, field):
    """A byte count of /proc/PID/status (VmRSS, VmHWM...), 0 when the field is not there."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0
