#!/usr/bin/env bash
# Builds the Debian packages of KORVANT with cpack (dependencies read from the executables),
# with Debian's hardening flags (dpkg-buildflags):
#   scripts/package.sh          ->  build-package/korvant_<version>_<arch>.deb (daemon and tools)
#                                   build-package/korvant-desktop_<version>_<arch>.deb (window and tray)
#   scripts/package.sh --test   and then checks them with lintian and tries them in a clean
#                               Debian 12 chroot as an ordinary user (tests/package/test-package.sh; root)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
build=${PACKAGE_BUILD_DIR:-build-package}
# CMake reads CXXFLAGS and LDFLAGS from the environment at its first configuration; Debian's
# preprocessor flags (_FORTIFY_SOURCE) go with the compiler's.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANT_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/korvant*.deb
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/korvant_*.deb "$build"/korvant-desktop_*.deb; do
  echo "package: $deb"
  dpkg-deb --field "$deb" Package Version Architecture Depends
done
if [ "${1:-}" = --test ]; then
  tests/package/test-package.sh "$build"/korvant_*.deb "$build"/korvant-desktop_*.deb
fi
