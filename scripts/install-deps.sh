#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzzers and the
# benchmarks need. Idempotent: packages already present are not touched, and
# apt is not consulted at all when nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libleveldb-dev libsodium-dev libssl-dev zlib1g-dev libre2-dev
  nlohmann-json3-dev libpugixml-dev uuid-dev libboost-dev
  libcurl4-openssl-dev libhowardhinnant-date-dev libfmt-dev
  libutf8proc-dev libgmp-dev openjdk-17-jdk-headless
  clang-16 libclang-rt-16-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libdw-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
