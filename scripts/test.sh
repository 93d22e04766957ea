#!/usr/bin/env bash
# Installs the dependencies, starts the servers the tests need, builds the
# release and the sanitizer trees and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# The type-generation tests compile the generated module with the TypeScript compiler when node is
# there; install it once, quietly, next to the build trees.
if command -v npm >/dev/null 2>&1 && [ ! -f build-tools/node_modules/typescript/bin/tsc ]; then
    npm install --prefix build-tools --no-audit --no-fund --silent typescript@5 >/dev/null 2>&1 ||
        echo "typescript could not be installed; the generated-module compile check will be skipped"
fi

# The database servers: started once for both trees, stopped on every way out.
servers=$(mktemp -d)
trap 'bash scripts/test-servers.sh stop "$servers"' EXIT
bash scripts/test-servers.sh start "$servers"
# shellcheck disable=SC1091
source "$servers/env"

jobs=$(nproc)
status=0
for flavour in release asan; do
    dir=build-test-$flavour
    extra=()
    if [ "$flavour" = asan ]; then extra=(-DVEK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DVEK_BUILD_BENCH=OFF); fi
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
    cmake --build "$dir" -j"$jobs"
    echo "== tests ($flavour)"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300 || status=1
done
exit $status
