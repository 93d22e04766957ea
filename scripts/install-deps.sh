#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: when everything is present it changes nothing and prints nothing.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config git bison clang-format clang-tidy
    nlohmann-json3-dev libyaml-cpp-dev libyaml-dev libcurl4-openssl-dev libc-ares-dev
    libcli11-dev libfmt-dev libpq-dev libmariadb-dev libmongoc-dev libbson-dev
    libzstd-dev zstd libjemalloc-dev libssl-dev uuid-dev zlib1g-dev libtbb-dev libdtl-dev libpg-query-dev libprotobuf-c-dev
    libcpp-httplib-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
    ca-certificates curl
)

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
