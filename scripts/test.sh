#!/usr/bin/env bash
# Sets up this machine, builds KORVANT and runs every test (unit and integration
# with real peers on loopback). Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

# Integration tests start their own peers (Dovecot, dnsmasq) on loopback ports and stop them.
set +e
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" --timeout 600 2>&1 | tee "$BUILD_DIR/ctest.log"
status=${PIPESTATUS[0]}
set -e
echo
echo "== ctest summary =="
grep -E '^[0-9]+% tests passed|^Total Test time' "$BUILD_DIR/ctest.log" || true
exit "$status"
