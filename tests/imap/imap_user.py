#!/usr/bin/env python3
"""Plays the user of an IMAP mailbox with Python's imaplib, as another mail program would.

  imap_user.py PORT move FROM TO SUBJECT       move the message with this subject
  imap_user.py PORT copy FROM TO SUBJECT
  imap_user.py PORT move-id FROM TO MESSAGE-ID   move the message with this Message-ID
  imap_user.py PORT delete FOLDER SUBJECT      mark it deleted and expunge
  imap_user.py PORT mark-deleted FOLDER SUBJECT  mark it deleted only
  imap_user.py PORT list FOLDER                one line per message: UID, flags, subject
  imap_user.py PORT body FOLDER SUBJECT        the message's bytes (BODY.PEEK[])
  imap_user.py PORT append FOLDER DAYS SUBJECT BODY [LEVEL]  save a message that arrived DAYS days
                                               ago (with LEVEL: its Message-ID and X-Test-Level too)
  imap_user.py PORT append-series FOLDER COUNT EVERY DAYS  save COUNT messages "message N"; every
                                               EVERYth one arrived DAYS days ago, the others now
  imap_user.py PORT append-sent FOLDER FIRST LAST  save the user's sent messages "sent N" for N from
                                               FIRST to LAST, to personN@example.test, unread
  imap_user.py PORT flag FOLDER SUBJECT FLAG   add a flag (\\Answered, \\Flagged) to the message
  imap_user.py PORT create FOLDER              make a folder
  imap_user.py PORT delete-folder FOLDER       remove a folder
  imap_user.py PORT digests FOLDER             one line per message: UID, Message-ID, MD5 of its bytes

User alice, password wonderland (or $KORVANT_IMAP_USER and $KORVANT_IMAP_PASSWORD), on 127.0.0.1.
Exit status 1 when the message is not there.
"""
import email
import hashlib
import imaplib
import os
import sys
import time


def quoted(name):
    return '"' + name.replace('\\', '\\\\').replace('"', '\\"') + '"'


def find(box, subject, field='Subject'):
    status, data = box.uid('SEARCH', None, 'HEADER', field, quoted(subject))
    uids = data[0].split() if status == 'OK' and data and data[0] else []
    if not uids:
        sys.exit(1)
    return uids[0].decode()


def main():
    port, action, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    box = imaplib.IMAP4('127.0.0.1', port)
    box.login(os.environ.get('KORVANT_IMAP_USER', 'alice'), os.environ.get('KORVANT_IMAP_PASSWORD', 'wonderland'))
    if action == 'append':
        days, subject, body = int(sys.argv[4]), sys.argv[5], sys.argv[6]
        extra = ''
        if len(sys.argv) > 7:
            extra = f'Message-ID: <{subject}@example.test>\r\nX-Test-Level: {sys.argv[7]}\r\n'
        text = f'From: someone@example.test\r\nSubject: {subject}\r\n{extra}\r\n{body}\r\n'.encode()
        arrived = imaplib.Time2Internaldate(time.time() - days * 86400)
        status, _ = box.append(quoted(folder), None, arrived, text)
        sys.exit(0 if status == 'OK' else 3)
    if action == 'append-series':
        count, every, days = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
        for n in range(1, count + 1):
            old = n % every == 0
            text = (f'From: someone@example.test\r\nSubject: message {n}\r\n'
                    f'Message-ID: <series-{n}@example.test>\r\n\r\n'
                    f'{"An old" if old else "A recent"} message, number {n}.\r\n').encode()
            arrived = imaplib.Time2Internaldate(time.time() - (days * 86400 if old else 0))
            status, _ = box.append(quoted(folder), None, arrived, text)
            if status != 'OK':
                sys.exit(3)
        sys.exit(0)
    if action == 'append-sent':
        for n in range(int(sys.argv[4]), int(sys.argv[5]) + 1):
            text = (f'From: Alice <alice@home.test>\r\nTo: Person {n} <Person{n}@Example.test>\r\n'
                    f'Subject: sent {n}\r\nMessage-ID: <sent-{n}@home.test>\r\n'
                    f'Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nPrivate text {n}.\r\n').encode()
            status, _ = box.append(quoted(folder), None, None, text)
            if status != 'OK':
                sys.exit(3)
        sys.exit(0)
    if action in ('create', 'delete-folder'):
        status, _ = (box.create if action == 'create' else box.delete)(quoted(folder))
        sys.exit(0 if status == 'OK' else 3)
    status, _ = box.select(quoted(folder), readonly=action in ('list', 'body', 'digests'))
    if status != 'OK':
        sys.exit(2)
    if action in ('move', 'copy', 'move-id'):
        uid = find(box, sys.argv[5], 'Message-ID' if action == 'move-id' else 'Subject')
        status, _ = box.uid(action.split('-')[0].upper(), uid, quoted(sys.argv[4]))
        if status != 'OK':
            sys.exit(3)
    elif action == 'flag':
        uid = find(box, sys.argv[4])
        status, _ = box.uid('STORE', uid, '+FLAGS.SILENT', f'({sys.argv[5]})')
        if status != 'OK':
            sys.exit(3)
    elif action in ('delete', 'mark-deleted'):
        uid = find(box, sys.argv[4])
        box.uid('STORE', uid, '+FLAGS.SILENT', '(\\Deleted)')
        if action == 'delete':
            box.expunge()
    elif action == 'list':
        status, data = box.uid('FETCH', '1:*', '(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])')
        for item in data:
            if not isinstance(item, tuple):
                continue
            head = item[0].decode()
            uid = head.split('UID ')[1].split()[0]
            flags = head.split('FLAGS (')[1].split(')')[0]
            subject = email.message_from_bytes(item[1]).get('Subject', '')
            print(f'{uid}\t{flags}\t{subject}')
    elif action == 'digests':
        status, data = box.uid('FETCH', '1:*', '(UID BODY.PEEK[])')
        for item in data:
            if not isinstance(item, tuple):
                continue
            uid = item[0].decode().split('UID ')[1].split()[0]
            message_id = email.message_from_bytes(item[1]).get('Message-ID', '')
            print(f'{uid}\t{message_id}\t{hashlib.md5(item[1]).hexdigest()}')
    elif action == 'body':
        uid = find(box, sys.argv[4])
        status, data = box.uid('FETCH', uid, '(BODY.PEEK[])')
        sys.stdout.buffer.write(data[0][1])
    box.logout()


if __name__ == '__main__':
    main()
