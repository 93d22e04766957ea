#!/usr/bin/env bash
# Installs the dependencies and builds the release tree in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BUILD_TESTS=OFF >/dev/null
cmake --build build --target vek-cloud -j"$(nproc)"
