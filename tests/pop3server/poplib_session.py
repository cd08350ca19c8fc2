#!/usr/bin/python3
"""A whole mail-client session against the local POP3 server with Python's poplib.

Usage: poplib_session.py PORT USER PASSWORD EXPECTED_DIR

EXPECTED_DIR holds one file per maildrop position, named "<n>.eml" (plain text as stored,
CR LF line ends, last line ".") and "<n>.uid" (the unique id). The script checks every
command's answer, then deletes every message and quits. Exit status 0 means all matched.
"""
import os
import poplib
import sys


def fail(message):
    print("poplib_session: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def load_expected(folder):
    messages = []
    n = 1
    while os.path.exists(os.path.join(folder, "%d.eml" % n)):
        with open(os.path.join(folder, "%d.eml" % n), "rb") as f:
            text = f.read()
        with open(os.path.join(folder, "%d.uid" % n), "rb") as f:
            uid = f.read().strip()
        messages.append((text, uid))
        n += 1
    return messages


def served_lines(text):
    """The lines a client gets back after dot-unstuffing: the stored lines without the final "."."""
    lines = text.split(b"\r\n")
    check(lines[-1] == b"" and lines[-2] == b".", "expected text must end with a '.' line")
    return lines[:-2]


def size(text):
    """RFC 1939's size: the octets the client keeps, without the "." line that ends the reply."""
    return sum(len(line) + 2 for line in served_lines(text))


def main():
    port, user, password, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    expected = load_expected(folder)
    total = sum(size(text) for text, _ in expected)

    pop = poplib.POP3("127.0.0.1", port, timeout=30)
    check(pop.getwelcome() == b"+OK KORVANT v2.35 ready", "greeting %r" % pop.getwelcome())
    check(pop.user(user).startswith(b"+OK Username "), "USER")
    try:
        pop.pass_(password + "x")
        fail("a wrong password was accepted")
    except poplib.error_proto as e:
        check(e.args[0] == b"-ERR Login failed", "wrong password answer %r" % e.args[0])
    check(pop.pass_(password) == b"+OK Login success", "PASS")

    check(pop.stat() == (len(expected), total), "STAT %r" % (pop.stat(),))
    response, listing, _ = pop.list()
    check(response == b"+OK %d messages (%d octets)" % (len(expected), total), "LIST %r" % response)
    check(listing == [b"%d %d" % (i + 1, size(t)) for i, (t, _) in enumerate(expected)], "LIST lines %r" % listing)
    response, uids, _ = pop.uidl()
    check(uids == [b"%d %s" % (i + 1, u) for i, (_, u) in enumerate(expected)], "UIDL %r" % uids)

    for number, (text, uid) in enumerate(expected, start=1):
        check(pop.list(number) == b"+OK %d %d" % (number, size(text)), "LIST %d" % number)
        check(pop.uidl(number) == b"+OK %d %s" % (number, uid), "UIDL %d" % number)
        response, lines, octets = pop.retr(number)
        check(response == b"+OK %d octets" % size(text), "RETR %d status %r" % (number, response))
        check(lines == served_lines(text), "RETR %d text differs" % number)
        check(octets == size(text), "RETR %d: %d octets received, %d announced" % (number, octets, size(text)))
        response, lines, _ = pop.top(number, 1)
        stored = served_lines(text)
        header_end = stored.index(b"") if b"" in stored else len(stored) - 1
        check(lines == stored[: header_end + 2], "TOP %d 1 differs: %r" % (number, lines))

    for number in range(1, len(expected) + 1):
        check(pop.dele(number) == b"+OK message %d deleted" % number, "DELE %d" % number)
    check(pop.stat() == (0, 0), "STAT after DELE")
    check(pop.rset() == b"+OK %d %d" % (len(expected), total), "RSET")
    for number in range(1, len(expected) + 1):
        pop.dele(number)
    try:
        pop.retr(1)
        fail("RETR of a deleted message succeeded")
    except poplib.error_proto as e:
        check(e.args[0] == b"-ERR no such message, message is marked as deleted", "RETR deleted %r" % e.args[0])
    check(pop.quit() == b"+OK See you later, alligator", "QUIT")


if __name__ == "__main__":
    main()
