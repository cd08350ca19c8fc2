#!/usr/bin/env bash
# Builds the Debian package of KORVANT with cpack (dependencies read from the executable).
#   scripts/package.sh          ->  build-package/korvant_<version>_<arch>.deb
#   scripts/package.sh --test   and then installs it into a clean Debian 12 chroot and tries it
#                               there as an ordinary user (tests/package/test-package.sh; root)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${PACKAGE_BUILD_DIR:-build-package}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANT_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build"/korvant_*.deb | head -1)
echo "package: $deb"
dpkg-deb --field "$deb" Package Version Architecture Depends
if [ "${1:-}" = --test ]; then
  tests/package/test-package.sh "$deb"
fi
