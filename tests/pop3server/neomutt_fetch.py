#!/usr/bin/env python3
"""Runs neomutt on a pseudo-terminal with the given rc file, fetches the POP mail into its
spool file (<fetch-mail>) and quits. Exits with neomutt's status, or 124 when it does not
end within the time (a prompt nobody answers, a server that hangs)."""
import os
import pty
import select
import signal
import sys
import time

rc, seconds = sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 60

pid, terminal = pty.fork()
if pid == 0:
    os.environ["TERM"] = "xterm"
    os.execvp("neomutt", ["neomutt", "-n", "-F", rc, "-e", 'push "<fetch-mail><quit>"'])

screen = b""
deadline = time.time() + seconds
while time.time() < deadline:
    ready, _, _ = select.select([terminal], [], [], 0.2)
    if ready:
        try:
            data = os.read(terminal, 65536)
        except OSError:
            data = b""
        screen += data
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        sys.exit(os.waitstatus_to_exitcode(status))

os.kill(pid, signal.SIGKILL)
os.waitpid(pid, 0)
sys.stderr.write("neomutt did not end; its screen ended with:\n%r\n" % screen[-2000:])
sys.exit(124)
