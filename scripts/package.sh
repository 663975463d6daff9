#!/usr/bin/env bash
# Builds the Debian package zuvedur_<version>_amd64.deb in build-package/:
# a Release build of the tool alone (no tests, no simulator), stripped, with
# Depends computed by dpkg-shlibdeps. Prints the package's path.
#   package.sh [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-package"
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release \
  -DZUVEDUR_BUILD_TESTS=OFF -DZUVEDUR_BUILD_SIM=OFF "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/zuvedur_*_amd64.deb
