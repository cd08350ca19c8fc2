#!/usr/bin/env bash
# Throw-away certificates for the TLS tests, made fresh each run so nothing secret or
# expiring lives in the tree.
#
#   make-test-certs.sh DIR
#
# Writes into DIR:
#   ca.pem, ca.key                  a test certificate authority ("KORVANT Test CA")
#   loopback.pem, loopback.key      server certificate for 127.0.0.1 (SAN IP:127.0.0.1, DNS:localhost)
#   poptest.pem, poptest.key        server certificate for the name pop.test only (CN and SAN)
#   other-ca.pem                    a second, unrelated authority (trusting it trusts neither server)
# Both server certificates are signed by ca.pem.
set -euo pipefail

die() { echo "make-test-certs.sh: $*" >&2; exit 1; }
[ $# -eq 1 ] || die "usage: make-test-certs.sh DIR"
command -v openssl >/dev/null || die "openssl is not installed"
dir=$1
mkdir -p "$dir"
cd "$dir"

make_ca() {
  local name=$1 subject=$2
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "$subject" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$name.key" -out "$name.pem" 2>/dev/null
}

make_server() {
  local name=$1 common_name=$2 alt_names=$3
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$common_name" \
    -keyout "$name.key" -out "$name.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' \
    "$alt_names" >"$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
    -extfile "$name.ext" -out "$name.pem" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

make_ca ca "/CN=KORVANT Test CA"
make_ca other-ca "/CN=KORVANT Other CA"
rm -f other-ca.key
make_server loopback 127.0.0.1 "IP:127.0.0.1,DNS:localhost"
make_server poptest pop.test "DNS:pop.test"
rm -f ca.srl
