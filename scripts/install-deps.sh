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
  clang-format  # `make lint` checks every source's layout; `make format` mends it
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev  # only the benchmark that compares YOM with protobuf
  libsqlite3-dev  # only the benchmark that compares the query engine with SQLite
  libgrpc++-dev protobuf-compiler-grpc  # only the benchmark that compares the RPC layer with another RPC framework
  libdw-dev
  libgoogle-perftools-dev  # the sampling profiler behind the profiling service's CPU profiles
  libjemalloc-dev  # tidestored's allocator, made for long-running servers: the C library's fragments under months of sync
  openssl tzdata
  python3 iproute2  # the transport tests: a plain-socket client, and `ip` to check network state against
  python3-ntplib  # the clock tests: an independent NTP client reads the test's fake NTP server
  libxml2-utils  # xmllint: the build metadata tests check its XML is well formed
  procps hostname  # `free` and `hostname`: the system statistics tests check their figures against them
  python3-dnspython  # the DNS codec tests check our wire bytes against an independent reader and writer
  python3-zeroconf  # the mDNS tests: an independent responder and browser as the peer in a test namespace
  python3-plyvel  # the sync tests: an independent leveldb reader checks the sync keys of a stopped instance
)

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: needs a Debian system (dpkg-query and apt-get); install these packages by hand:" >&2
  echo "  ${PACKAGES[*]}" >&2
  exit 1
fi

# One query for every package: a process or two for each took a minute on a
# loaded machine.
installed=$'\n'"$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)"$'\n'
missing=()
for p in "${PACKAGES[@]}"; do
  [[ $installed == *$'\n'"$p install ok installed"$'\n'* ]] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    # Nothing to install with: say what is missing and how to get it.
    {
      echo "install-deps: these packages are missing: ${missing[*]}"
      echo "install-deps: installing them needs root, and sudo is not installed; as root run:"
      echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
    } >&2
    exit 1
  fi
  SUDO=(sudo)
fi

echo "install-deps: installing ${missing[*]}"
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
