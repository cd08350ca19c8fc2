#!/usr/bin/env bash
# A computer without a working name server must file mail as one without the network: a
# look-up that got no answer is no evidence. This filters the corpus ham
#   - with --no-network,
#   - against a name server that refuses at once (nothing listens on its loopback port),
#   - against one that never answers (a silent loopback socket; the DNS budget bounds the
#     wait, so only the first SILENT_SAMPLE messages, default 40),
# and prints, for each, the ham at levels 2-3 and the messages whose level differs.
#
# The two failure kinds must agree message for message. Against --no-network the count at
# levels 2-3 must agree within 1 % of the messages: single levels may differ, since with
# the blacklist switch on the route's host names are also checked for syntax ("Invalid
# host on route"), which needs no answer from anyone.
#
#   scripts/dns-failure-check.sh KORVANT [CORPUS]
#
# Exits 1 when either does not hold, 77 when the corpus is not there.
set -euo pipefail
cd "$(dirname "$0")/.."

KORVANT=$(realpath "$1")
CORPUS=${2:-../shared/corpus}
SILENT_SAMPLE=${SILENT_SAMPLE:-40}
[ -d "$CORPUS/ham" ] || { echo "dns-failure-check: no corpus at $CORPUS"; exit 77; }

WORK=$(mktemp -d /tmp/korvant-dnsfail-XXXXXX)
SILENT_PID=
cleanup() {
  [ -n "$SILENT_PID" ] && kill "$SILENT_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# level per message, sorted by name: "ham/NAME<TAB>LEVEL"
levels() {
  grep -P '\t[0-3]\t' "$1" | sed -E 's#^.*/(ham/[^/\t]*)\t([0-3])\t.*#\1\t\2#' | sort
}

# filter NAME FOLDER [config KEY VALUE]... [-- extra filter options]
run() {
  local name=$1 folder=$2
  shift 2
  mkdir -p "$WORK/$name"
  while [ $# -ge 3 ] && [ "$1" = config ]; do
    "$KORVANT" config set "$2" "$3" --data-dir "$WORK/$name" > /dev/null
    shift 3
  done
  [ "${1:-}" = -- ] && shift
  "$KORVANT" filter --batch "$folder" --summary --data-dir "$WORK/$name" "$@" > "$WORK/$name.out"
  levels "$WORK/$name.out" > "$WORK/$name.levels"
}

# report NAME REFERENCE: the level counts, and how many messages of NAME the reference
# files at another level
report() {
  local name=$1 reference=$2
  local total high differ
  total=$(wc -l < "$WORK/$name.levels")
  high=$(awk -F'\t' '$2 >= 2' "$WORK/$name.levels" | wc -l)
  differ=$(join -t $'\t' "$WORK/$reference.levels" "$WORK/$name.levels" | awk -F'\t' '$2 != $3' | wc -l)
  printf '%-10s %4d ham, %4d at levels 2-3, %3d at another level than %s\n' "$name" "$total" "$high" "$differ" "$reference"
  echo "$high" > "$WORK/$name.high"
  echo "$differ" > "$WORK/$name.differ"
}

mkdir -p "$WORK/all" "$WORK/sample/ham"
ln -s "$(realpath "$CORPUS/ham")" "$WORK/all/ham"
find "$(realpath "$CORPUS/ham")" -type f | sort | head -n "$SILENT_SAMPLE" | while read -r f; do ln -s "$f" "$WORK/sample/ham/"; done

REFUSING="127.0.0.1:$(free_udp_port)"
SILENT_PORT=$(free_udp_port)
python3 -c "import socket,time; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('127.0.0.1', $SILENT_PORT)); time.sleep(86400)" &
SILENT_PID=$!

run offline "$WORK/all" -- --no-network
run refusing "$WORK/all" config EnableExternalBlacklist 1 config DnsServers "$REFUSING"
run silent "$WORK/sample" config EnableExternalBlacklist 1 config DnsServers "127.0.0.1:$SILENT_PORT" \
  config DnsBudgetSeconds 3

report offline offline
report refusing offline
report silent refusing
status=0
total=$(wc -l < "$WORK/offline.levels")
drift=$(( $(cat "$WORK/refusing.high") - $(cat "$WORK/offline.high") ))
[ $(( (drift < 0 ? -drift : drift) * 100 )) -le "$total" ] || { echo "refusing: levels 2-3 differ by $drift"; status=1; }
[ "$(cat "$WORK/silent.differ")" -eq 0 ] || { echo "silent: not filed as with a refusing server"; status=1; }
exit $status
