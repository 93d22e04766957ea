#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: when everything is present it changes nothing and prints nothing.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config git clang-format clang-tidy
    nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libcurl4-openssl-dev libc-ares-dev
    libcli11-dev libfmt-dev libpq-dev libmariadb-dev libmongoc-dev libbson-dev
    libzstd-dev zstd libjemalloc-dev libssl-dev uuid-dev zlib1g-dev libtbb-dev libdtl-dev libpg-query-dev libprotobuf-c-dev
    libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
    # The fuzz targets: clang 19 is the first Debian clang that builds the project's C++23 with the
    # standard library of g++ 12 (std::expected needs its concepts), and brings libFuzzer.
    clang-19 libclang-rt-19-dev
    ca-certificates curl
    # The database servers the tests run against (scripts/test-servers.sh).
    postgresql-15 postgresql-client-15 mariadb-server mariadb-client openssl iproute2 procps
)
# Node.js and npm run the TypeScript compile checks of the generated types, the editor and assistant
# protocol clients and the MongoDB test server. A machine that already has both (from any source) keeps
# them: Debian's npm would not install beside another node build.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done

# Node.js with npm runs the end-to-end checks (the editors' protocol library against `vek-cloud lsp`,
# the TypeScript compiler on generated types). A Node.js that brings its own npm is fine as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
