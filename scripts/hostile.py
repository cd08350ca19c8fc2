#!/usr/bin/env python3
"""Feeds hostile messages to `korvant filter` and reports time and peak memory of each.

    scripts/hostile.py [--korvant BINARY] [--only NAME[,NAME...]] [--keep DIR]

Every case is written to a scratch folder, filtered once with
`korvant filter --summary --no-network` under /usr/bin/time -v, and checked to be handed
over whole (the summary line names a level). Sizes are the ones the filter must survive:
a 50 MB message, a 10 MB header, 100,000 MIME parts, a 20 MB line, and for each rule
family a body built to make its patterns backtrack. Nothing here is a test: it measures.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

MB = 1 << 20
WORDS = ("the meeting about report please find attached would you review before friday thanks "
         "server update release notes free offer click here money today with from which their "
         "people work home").split()


def filler(size, line_breaks=True):
    out, line, total, i = [], 0, 0, 0
    while total < size:
        word = WORDS[(i * 7 + i // 13) % len(WORDS)]
        i += 1
        sep = "\r\n" if line_breaks and line > 70 else " "
        line = 0 if sep == "\r\n" else line + len(word) + 1
        out.append(word + sep)
        total += len(word) + len(sep)
    return "".join(out)[:size]


def repeat(unit, size):
    return (unit * (size // len(unit) + 1))[:size]


def header(subject="Hostile input", extra="", content_type="text/plain; charset=us-ascii"):
    return ("From: \"Sender\" <sender@example.com>\r\n"
            "To: reader@example.org\r\n"
            f"Subject: {subject}\r\n"
            "Date: Tue, 04 Mar 2003 10:00:00 +0000\r\n"
            "Message-ID: <hostile@example.com>\r\n"
            f"{extra}"
            "MIME-Version: 1.0\r\n"
            f"Content-Type: {content_type}\r\n"
            "\r\n")


def lined(text, width=76):
    return "\r\n".join(text[i:i + width] for i in range(0, len(text), width))


def html(body):
    return header(content_type="text/html; charset=us-ascii") + body


def folded_header(name, items, size):
    out, total, i = [name + ": "], len(name) + 2, 0
    while total < size:
        item = items(i) + ",\r\n\t"
        out.append(item)
        total += len(item)
        i += 1
    return "".join(out).rstrip(",\r\n\t") + "\r\n"


def many_parts(count):
    parts = [header(content_type='multipart/mixed; boundary="p"')]
    for i in range(count):
        parts.append(f"--p\r\nContent-Type: text/plain\r\n\r\npart {i} of the message\r\n")
    parts.append("--p--\r\n")
    return "".join(parts)


def html_newsletter(size):
    unit = ('<p><font face="Arial" color="#336699">Dear friend, our special offer</font> '
            '<a href="http://www.example.com/offer?id=1"><img src="http://img.example.com/a.gif"></a>'
            '<!-- comment --> <b>free</b> <i>money</i> &nbsp; today</p>\r\n')
    return html(repeat(unit, size))


# Each case: name -> (what it stresses, message text).
CASES = {
    # Size.
    "message-50mb-plain": ("50 MB plain-text message", lambda: header() + filler(50 * MB)),
    "message-50mb-html": ("50 MB HTML newsletter", lambda: html_newsletter(50 * MB)),
    "header-10mb-to": ("10 MB To header, folded, 400,000 addresses",
                       lambda: folded_header("To", lambda i: f"user{i}@host{i}.example.org", 10 * MB)
                       + header()[len("From: \"Sender\" <sender@example.com>\r\n"):].replace("To: reader@example.org\r\n", "", 1)
                       .replace("Subject", "From: sender@example.com\r\nSubject", 1) + "hello\r\n"),
    "header-10mb-subject": ("10 MB Subject on one line", lambda: header(subject=filler(10 * MB, False)) + "hello\r\n"),
    "header-10mb-received": ("10 MB of Received headers",
                             lambda: "".join(f"Received: from host{i}.example.net ([10.{i % 250}.{i % 200}.{i % 240}]) "
                                             f"by mx.example.org with SMTP id {i}; Tue, 4 Mar 2003 10:00:00 +0000\r\n"
                                             for i in range(10 * MB // 120)) + header() + "hello\r\n"),
    "mime-100k-parts": ("100,000 MIME parts", lambda: many_parts(100_000)),
    "mime-100k-parts-zip": ("100,000 MIME parts and a zip attachment (screened whole)",
                            lambda: many_parts(100_000).replace("--p--\r\n", "--p\r\nContent-Type: application/zip; "
                                                                 "name=\"a.zip\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                                                                 "UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==\r\n--p--\r\n")),
    "line-20mb": ("20 MB body line without a line break", lambda: header() + filler(20 * MB, False) + "\r\n"),
    # Backtracking bait, 1 MB each, one per rule family.
    "subject-bait": ("subject rules: 64 KB subject of marks, spaces and spam words",
                     lambda: header(subject=repeat("Re: ! -  free  win  v i a g r a  =?=  ", 64 * 1024)) + "hello\r\n"),
    "body-nonword": ("body rules: 1 MB of non-word characters (\\W* prefixes)",
                     lambda: header() + lined(repeat("!-+ *", MB))),
    "body-nonword-line": ("body rules: 1 MB of non-word characters on one line",
                          lambda: header() + repeat("!-+ *", MB) + "\r\n"),
    "body-letter-marks": ("strange typing: 1 MB of letters joined by marks", lambda: header() + repeat("a.b-c,d", MB)),
    "body-words-gaps": ("body rules: gap rules (.{1,40}, .*?) over repeated trigger words",
                        lambda: header() + lined(repeat("son invest credit click stock mother transaction "
                                                        "million make your free to be ", MB))),
    "body-consonants-urls": ("consonant runs with URL exceptions",
                             lambda: header() + repeat("http://aeiou.example/", MB) + " bcdfghjklmnpqrst\r\n"),
    "body-base64-runs": ("Base64 runs in text", lambda: header() + lined(repeat("QUJDREVGR0hJSktMTU5PUA== ", MB))),
    "html-open-comments": ("HTML: 1 MB of unclosed comments", lambda: html(lined(repeat("<!-- x ", MB)))),
    "html-open-tags": ("HTML: 1 MB of unclosed tags", lambda: html(lined(repeat("<b <a <font color ", MB)))),
    "html-tag-spaces": ("HTML: a tag opener and 1 MB of blanks",
                        lambda: html("<b " + repeat(" x", MB) + "\r\n")),
    "html-links-images": ("HTML: linking images without their </a>",
                          lambda: html(lined(repeat('<a href="http://a.example/x"><img src="http://b.example/y.gif">', MB)))),
    "html-scripts": ("HTML: unclosed script and style blocks",
                     lambda: html(lined(repeat("<script> x <style> y <title> ", MB)))),
    "html-office": ("HTML: office markup pairs", lambda: html(lined(repeat("<o:p> <w:x> ", MB)))),
    "links-100k": ("100,000 distinct URLs in the body",
                   lambda: header() + "".join(f"http://site{i}.example.com/page?id={i}\r\n" for i in range(100_000))),
    "recipients-similar": ("recipient rules: 20,000 addresses at similar domains",
                           lambda: folded_header("To", lambda i: f"u{i}@mail{i % 7}.example.com", 600 * 1024)
                           + "From: sender@example.com\r\nSubject: hi\r\n\r\nhello u1@mail1.example.com\r\n"),
    "senders-many": ("sender rules: 10,000 sender headers",
                     lambda: "".join(f"Reply-To: person{i}@domain{i}.example.biz\r\n" for i in range(10_000))
                     + header() + "hello\r\n"),
}


def run_case(korvant, path, data_dir, out_path):
    """Filters one file; returns wall seconds, peak RSS in MB, level and whether the output
    carries the message whole (its last bytes end the filtered text)."""
    cmd = ["/usr/bin/time", "-v", korvant, "filter", "--no-network", "--data-dir", data_dir, path]
    start = time.monotonic()
    with open(out_path, "wb") as out:
        proc = subprocess.run(cmd, stdout=out, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    err = proc.stderr.decode("latin-1")
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", err)
    with open(path, "rb") as f:
        f.seek(max(0, os.path.getsize(path) - 4096))
        tail = f.read().rstrip(b"\r\n")
    with open(out_path, "rb") as f:
        f.seek(max(0, os.path.getsize(out_path) - 8192))
        whole = tail in f.read()
    with open(out_path, "rb") as f:
        info = re.search(rb"Message parsing took (\d+)ms", f.read(4096))
    pipeline = int(info.group(1)) / 1000 if info else -1
    return wall, pipeline, int(rss.group(1)) // 1024 if rss else -1, proc.returncode, whole


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--korvant", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build-bench", "src", "app", "korvant"))
    parser.add_argument("--only", default="")
    parser.add_argument("--keep", default="")
    args = parser.parse_args()
    if not os.access(args.korvant, os.X_OK):
        sys.exit(f"hostile: no korvant at {args.korvant} (build build-bench first)")
    names = [n for n in CASES if not args.only or n in args.only.split(",")]
    folder = args.keep or tempfile.mkdtemp(prefix="korvant-hostile-")
    data_dir = tempfile.mkdtemp(prefix="korvant-hostile-data-")
    os.makedirs(folder, exist_ok=True)
    print(f"| case | stresses | size | korvant filter (s) | of it the pipeline (s) | peak RSS (MB) | level | delivered whole |")
    print(f"|---|---|---:|---:|---:|---:|---:|---|")
    worst = 0.0
    try:
        for name in names:
            what, make = CASES[name]
            path = os.path.join(folder, name + ".eml")
            with open(path, "w", encoding="latin-1", newline="") as f:
                f.write(make())
            size = os.path.getsize(path)
            wall, pipeline, rss, level, whole = run_case(args.korvant, path, data_dir, path + ".out")
            worst = max(worst, wall)
            print(f"| {name} | {what} | {size / MB:.1f} MB | {wall:.2f} | {pipeline:.2f} | {rss} | {level} | "
                  f"{'yes' if whole and 0 <= level <= 3 else 'NO'} |", flush=True)
            os.remove(path + ".out")
            if not args.keep:
                os.remove(path)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(data_dir, ignore_errors=True)
    print(f"\nslowest case: {worst:.2f} s")


if __name__ == "__main__":
    sys.exit(main())
