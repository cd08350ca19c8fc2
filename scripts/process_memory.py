"""What the memory scripts (pop3-memory.py, daemon-memory.py) share: a free local port and a
process's memory figures from /proc."""
import socket
import sys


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
