#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the demo and the benchmarks need,
# and the browser tests' npm packages from tests/console/package-lock.json.
# Idempotent: packages already present are left alone; `apt-get update` runs once, only when
# something is missing. Run as root (or through sudo) on a fresh Debian 12 machine.
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ clang pkg-config make git
  # libraries the code links
  libace-dev libesnacc-dev esnacc
  libsnmp-dev snmp snmptrapd
  libpugixml-dev libspdlog-dev libfmt-dev
  libsqlite3-dev sqlite3
  libpq-dev postgresql postgresql-client
  libcctz-dev
  # sd_notify of the receiver's service; systemd-analyze checks its unit
  libsystemd-dev systemd
  # the receiver's /metrics (Prometheus client's families and text format, served by
  # libmicrohttpd, gzip by zlib); the tests scrape it with a real server
  prometheus-cpp-dev prometheus libmicrohttpd-dev zlib1g-dev
  nettle-dev
  # command messages between processes and the northbound stream (NATS core and JetStream)
  nats-server libnats-dev
  # the TLS test of the bus makes its CA and server certificate with the openssl tool
  openssl
  # the alarm service's HTTP API and JSON
  libcpp-httplib-dev nlohmann-json3-dev
  # browser tests of the alarm console (headless)
  chromium chromium-driver
  # the shipped logrotate example is tested with the real tool
  logrotate
  # the manual pages are checked with groff and man -l
  groff-base man-db
  # a peer receiver in the trap storm benchmark, built offline from Debian's Go sources
  golang-go golang-github-gosnmp-gosnmp-dev
  # tests, fuzzing and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  # time-zone data the time tests and the local conversions read
  tzdata
  # helpers used by the test scripts
  util-linux procps iproute2 python3 e2fsprogs
)

# Node.js and npm for the console's browser tests: the machine's own when it has them, else
# Debian's.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The browser tests' driver, playwright-core from the npm registry, pointed at Debian's
# chromium (it downloads no browser): exactly the committed lock's packages, their integrity
# hashes checked by npm ci, into tests/console/node_modules; again only when the lock changes.
console_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/console"
lock_sum=$(sha256sum "$console_tests/package-lock.json" | cut -d' ' -f1)
stamp="$console_tests/node_modules/.package-lock.sha256"
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_sum" ]; then
  echo "install-deps: npm ci in tests/console"
  (cd "$console_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 PUPPETEER_SKIP_DOWNLOAD=1 \
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$lock_sum" >"$stamp"
fi
