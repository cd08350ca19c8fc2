#!/usr/bin/python3
"""One log-in as a mail program makes it: USER and PASS straight after the greeting.

Usage: poplib_login.py PORT USER PASSWORD [SOURCE_ADDRESS]

Prints "logged in after S s" and exits 0 when the log-in succeeded and STAT and QUIT were
answered; prints what went wrong and exits 1 when the server refused or closed the
connection.
"""
import poplib
import socket
import sys
import time


class POP3From(poplib.POP3):
    """poplib's client, connecting from a chosen loopback address."""

    def __init__(self, port, source):
        self.source = source
        super().__init__("127.0.0.1", port, timeout=60)

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=self.source)


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    source = (sys.argv[4], 0) if len(sys.argv) > 4 else None
    start = time.monotonic()
    try:
        pop = POP3From(port, source)
        pop.user(user)
        pop.pass_(password)
        pop.stat()
        pop.quit()
    except (poplib.error_proto, OSError, EOFError) as e:
        print("refused after %.2f s: %r" % (time.monotonic() - start, e))
        sys.exit(1)
    print("logged in after %.2f s" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
