#!/usr/bin/env python3
"""Generates src/rules/builtin_blacklist.cpp, the compiled-in list of known spam senders.

Source: the spam messages of the project's shared mail corpus (a public corpus; see
corpus/SOURCES.md beside it). Every address of the From, Reply-To and Return-Path headers
is read. An address at a domain many people share (free-mail services, access providers,
universities, large companies and services whose addresses spammers forge) becomes an
address entry, "local\\@domain", so the service's other users stay unharmed. Any other
sender domain, one the spammers ran themselves, becomes a domain entry. Mailing-list hosts
that merely carried a spam to the corpus's collector and the placeholders the corpus editor
put in for recipients are skipped altogether.

Entries are escaped the one way the filter expects: ".", "@" and "-" get a backslash and
nothing else does, so an address whose local part holds any other special character is
left out (its domain may still be a domain entry). Entries keep the order in which the
corpus first shows them (files sorted by name), addresses first, and each row names the
file and header it came from.

Usage: gen-builtin-blacklist.py [--corpus DIR] [--output FILE] [--check]
  --check  exits 1 when FILE differs from what would be generated.
"""

import argparse
import email
import email.utils
import pathlib
import re
import sys
from email import policy

REPO = pathlib.Path(__file__).resolve().parent.parent
DEFAULT_CORPUS = REPO.parent / "shared" / "corpus" / "spam"
DEFAULT_OUTPUT = REPO / "src" / "rules" / "builtin_blacklist.cpp"

SENDER_HEADERS = ("From", "Reply-To", "Return-Path")

# Domains many people send from. A spammer's account there is an address entry; the
# domain itself never is. A listed domain covers its subdomains.
SHARED_DOMAINS = {
    # free-mail services
    "hotmail.com", "hottmail.com", "msn.com", "yahoo.com", "yahoo.ca", "yahoo.co.uk", "yahoo.fr",
    "aol.com", "cs.com", "mail.com", "email.com", "usa.com", "post.com", "consultant.com",
    "cheerful.com", "iname.com", "name.com", "asia.com", "arabia.com", "newyork.com",
    "newafrica.com", "playful.com", "loveable.com", "eudoramail.com", "caramail.com",
    "flashmail.com", "excite.com", "bluemail.dk", "mymail.dk", "topmail.dk", "mailme.dk",
    "forum.dk", "netscape.net", "freeuk.com", "emailaccount.com", "firemail.de", "lycos.com",
    "bigfoot.com", "juno.com", "gmx.at", "gmx.net", "web.de", "t-online.de", "desertmail.com",
    "mixmail.com", "37.com", "360cn.com", "etang.com", "chinaemail.net", "btamail.net.cn",
    "hushmail.com", "imail.ru", "mail.ru", "bk.ru", "list.ru", "indiatimes.com",
    "rediffmail.com", "keromail.com", "kolaymail.com", "lancsmail.com", "mail.gr", "mymail.gr",
    "mailsurf.com", "maktoob.com", "megamail.pt", "runbox.com", "softhome.net", "truthmail.com",
    "freemail.nl", "zzn.com", "444.net", "junos.com", "geocities.com", "angelfire.com",
    "cjb.net", "ig.com.br", "uol.com.br", "terra.es",
    # access providers
    "att.net", "earthlink.net", "earthlink.com", "mindspring.com", "prodigy.net", "netzero.com",
    "netzero.net", "alltel.net", "rogers.com", "bigpond.com", "iafrica.com", "vsnl.com",
    "wanadoo.fr", "xo.net", "ia.net", "bignet.net", "awod.com", "llamas.net", "teleweb.at",
    "totalise.co.uk", "zoom.co.uk", "freeserve.co.uk", "swi.hu", "ttnet.net.tr", "hinet.net",
    "seed.net.tw", "ht.net.tw", "ocn.ne.jp", "alles.or.jp", "128.ne.jp", "reset.jp",
    "georgia.co.jp", "missouri.co.jp", "accesocero.es", "dracnet.es", "abanet.it", "and.ie",
    "datapart.no", "enews.com.tw", "sitehoster.net",
    # universities, public bodies, schools
    "wu-wien.ac.at", "uibk.ac.at", "tu-graz.ac.at", "kb.se", "usp.br", "upc.es", "utt.ro",
    "ecp.fr", "isppan.waw.pl", "interszkola.pl", "bot.or.th", "elektra.ru",
    # large companies and services whose addresses were forged or that carried one sender's mail
    "amazon.com", "astrology.com", "deutsche-bank.de", "siemens.de", "datcon.co.uk",
    "fiaz.co.yu", "vccomputers.ie", "2nd-world.fr", "bacalhau.com.br", "abptrade.com.br",
    "martyrs.com.au", "szdrx.com", "davicom.co.kr", "ibd.pe.kr", "securepro.com.hk",
    "sesystems.co.uk", "qpas.co.uk", "actionsports.co.uk",
}

# Hosts that are not spam senders: mailing lists and bulk-mail services that passed a spam
# on to the collector, and the corpus editor's stand-ins for recipients and hosts.
SKIPPED_DOMAINS = {
    "linux.ie", "freebsd.org", "sourceforge.net", "taint.org", "slashnull.org",
    "lerctr.org", "crackmice.com", "bcentral.com", "topica.com", "getresponse.com",
    "email-publisher.com", "ein.cz", "tilw.net", "listmgmt.com", "webnote.net",
    "example.com", "netnoteinc.com", "jmason.org", "none.com", "no.hostname.specified",
    "localhost",
}
# Local parts the corpus editor wrote in place of the recipients' own.
PLACEHOLDER_LOCAL = re.compile(r"zzzz|yyyy|qqqq")

LOCAL_PART = re.compile(r"^[a-z0-9._-]+$")
DOMAIN = re.compile(r"^([a-z0-9-]+\.)+[a-z]{2,6}$")


def covered_by(domain, names):
    return any(domain == name or domain.endswith("." + name) for name in names)


def escape(text):
    return text.replace(".", r"\.").replace("@", r"\@").replace("-", r"\-")


def sender_addresses(path):
    msg = email.message_from_bytes(path.read_bytes(), policy=policy.compat32)
    for header in SENDER_HEADERS:
        for value in msg.get_all(header) or []:
            for _name, address in email.utils.getaddresses([str(value)]):
                address = address.strip().lower()
                if address.count("@") == 1:
                    yield header, address


def collect(corpus):
    addresses, domains = {}, {}  # entry -> where it was first seen
    for path in sorted(corpus.glob("*.eml")):
        for header, address in sender_addresses(path):
            local, domain = address.split("@")
            if not DOMAIN.match(domain) or covered_by(domain, SKIPPED_DOMAINS):
                continue
            if PLACEHOLDER_LOCAL.search(local):
                continue
            origin = f"{path.parent.name}/{path.name} {header}"
            if covered_by(domain, SHARED_DOMAINS):
                if LOCAL_PART.match(local):
                    addresses.setdefault(escape(address), origin)
            else:
                domains.setdefault(escape(domain), origin)
    return addresses, domains


def render(addresses, domains, corpus_name):
    rows = [f'    {{R"({entry})", "{origin}"}},' for table in (addresses, domains)
            for entry, origin in table.items()]
    return f"""// GENERATED by scripts/gen-builtin-blacklist.py from the spam messages of the shared
// corpus ({corpus_name}); edit the script, not this file.
//
// {len(addresses)} address entries (accounts at shared mail services), then {len(domains)} domain
// entries (domains the spammers ran themselves). Each row names the corpus file and the
// header the sender stood in.
#include "rules/builtin_blacklist.h"

#include <array>

namespace korvant {{

namespace {{

constexpr std::array<BuiltInBlacklistEntry, {len(rows)}> kEntries = {{{{
{chr(10).join(rows)}
}}}};

}}  // namespace

std::span<const BuiltInBlacklistEntry> BuiltInBlacklistEntries() {{ return kEntries; }}

}}  // namespace korvant
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", type=pathlib.Path, default=DEFAULT_CORPUS)
    parser.add_argument("--output", type=pathlib.Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if not args.corpus.is_dir():
        sys.exit(f"no corpus folder at {args.corpus}")
    addresses, domains = collect(args.corpus)
    text = render(addresses, domains, "corpus/" + args.corpus.name)
    if args.check:
        current = args.output.read_text() if args.output.exists() else ""
        sys.exit(0 if current == text else 1)
    args.output.write_text(text)
    print(f"{args.output}: {len(addresses)} addresses, {len(domains)} domains", file=sys.stderr)


if __name__ == "__main__":
    main()
