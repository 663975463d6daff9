#!/usr/bin/env bash
# Builds the Debian package zuvedur_<version>_amd64.deb in build-package/:
# a Release build of the tool alone (no tests, no simulator), stripped, with
# Depends computed by dpkg-shlibdeps. Prints the package's path.
#   package.sh [extra cmake args...]
# The compiler and linker flags are Debian's (dpkg-buildflags, with every
# hardening feature: fortified functions, stack protector, full RELRO with
# immediate binding), so that lintian finds the binary hardened.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-package"
flags=()
if command -v dpkg-buildflags >/dev/null; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cppflags=$(dpkg-buildflags --get CPPFLAGS)
  flags=(-DCMAKE_CXX_FLAGS="$cppflags $(dpkg-buildflags --get CXXFLAGS)"
         -DCMAKE_C_FLAGS="$cppflags $(dpkg-buildflags --get CFLAGS)"
         -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"
         -DCMAKE_MODULE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)")
fi
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
  -DZUVEDUR_BUILD_TESTS=OFF -DZUVEDUR_BUILD_SIM=OFF "${flags[@]}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/zuvedur_*_amd64.deb
