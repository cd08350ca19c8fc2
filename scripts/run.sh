#!/usr/bin/env bash
# Sets up this machine, builds KORVANT and runs it headless in the foreground with
# its data in ./korvant-data. Stop it with Ctrl-C (settings and database are saved).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANT_BUILD_TESTS=OFF >/dev/null
cmake --build build-run -j"$(nproc)" --target korvant
KORVANT=build-run/src/app/korvant
DATA=${KORVANT_DATA:-$PWD/korvant-data}
# It will hold mail and passwords: private to its owner (an existing folder keeps its mode).
(umask 077 && mkdir -p "$DATA")

# Ports below 1024 need root: a new data folder of a normal user gets 1110 by itself.
port=$("$KORVANT" config get PortEdit --data-dir "$DATA" 2>/dev/null || echo 110)
user=$("$KORVANT" config get UsernameEdit --data-dir "$DATA" 2>/dev/null || echo username)

cat <<INFO
KORVANT data folder: $DATA
Point your mail client at the local POP3 server:
  server 127.0.0.1, port $port, user "$user", password: see 'korvant config get PasswordEdit'
  (default password "vilkanes"; change it with: $KORVANT config set PasswordEdit NEW --data-dir $DATA)
Add a remote mailbox (also while KORVANT runs):
  $KORVANT account add HOST PORT USER PASSWORD 300 --data-dir $DATA
INFO
exec "$KORVANT" --headless --data-dir "$DATA"
