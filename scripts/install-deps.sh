#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo, the
# benchmarks and the Debian package build need; with --fuzz also the compiler
# of the fuzz targets (clang 16 with its libFuzzer and sanitizer runtimes),
# which the normal build does not need. Nothing is downloaded from anywhere
# else.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ca-certificates openssl curl
  libcurl4-openssl-dev libssl-dev libboost-json1.81-dev libfmt-dev libre2-dev
  libpugixml-dev libxlsxwriter-dev libcpp-httplib-dev libgtest-dev libgmock-dev libgit2-dev zlib1g-dev
  libtomlplusplus-dev clang-tidy-14 clang-format-14
  python3 python3-openpyxl python3-prometheus-client time
  dpkg-dev file bash-completion zsh groff-base man-db lintian
)
if [ "${1:-}" = "--fuzz" ]; then
  packages=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update
$sudo apt-get install -y --no-install-recommends "${missing[@]}"
