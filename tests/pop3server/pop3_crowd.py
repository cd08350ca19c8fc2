#!/usr/bin/python3
"""Connections that crowd the local server until the process is ended.

Usage: pop3_crowd.py PORT MODE USER

MODE:
  silent        32 connections that send nothing, each opened again the moment it is closed
  guess-wait    8 guessers, each sending USER and a wrong password and waiting for the answer,
                again and again (a new connection when the server closes one)
  guess-hangup  20 guessers, each sending USER and a wrong password and hanging up 0.15 s later

Prints "ready" once every one of them has been through two rounds (a connection closed, or
an answer read), so the crowd is in full swing; the guessers waiting for answers also wait
until an answer took 3 s (their penalty has grown).
"""
import socket
import sys
import threading
import time

PORT, MODE, USER = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode()
COUNTS = {"silent": 32, "guess-wait": 8, "guess-hangup": 20}
rounds = [0] * COUNTS[MODE]
slowest_answer = [0.0]


def connect():
    while True:
        try:
            return socket.create_connection(("127.0.0.1", PORT), timeout=60)
        except OSError:
            time.sleep(0.01)


def read_line(conn):
    line = b""
    while not line.endswith(b"\n"):
        chunk = conn.recv(1)
        if not chunk:
            return None
        line += chunk
    return line


def silent(me, conn):
    while conn.recv(4096):  # the greeting, then whatever closes it
        pass


def guess_wait(me, conn):
    n = 0
    while read_line(conn) is not None:  # the greeting, then each answer to PASS
        n += 1
        conn.sendall(b"USER %s\r\nPASS guess-%d-%d\r\n" % (USER, me, n))
        asked = time.monotonic()
        if read_line(conn) is None or read_line(conn) is None:  # USER's answer, then PASS's
            return
        slowest_answer[0] = max(slowest_answer[0], time.monotonic() - asked)
        rounds[me] += 1


def guess_hangup(me, conn):
    conn.sendall(b"USER %s\r\nPASS guess-%d-%d\r\n" % (USER, me, rounds[me]))
    time.sleep(0.15)


def connections(me, talk):
    """One connection after another, each used by `talk` until it ends; each ends a round."""
    while True:
        conn = connect()
        try:
            talk(me, conn)
        except OSError:
            pass
        conn.close()
        rounds[me] += 1


def main():
    run = {"silent": silent, "guess-wait": guess_wait, "guess-hangup": guess_hangup}[MODE]
    for me in range(COUNTS[MODE]):
        threading.Thread(target=connections, args=(me, run), daemon=True).start()
    while min(rounds) < 2 or (MODE == "guess-wait" and slowest_answer[0] < 3):
        time.sleep(0.05)
    print("ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
