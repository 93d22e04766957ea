#!/usr/bin/env bash
# Installs the dependencies, starts the servers the tests need, builds the
# release and the sanitizer trees and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Node packages of the checks that run outside C++: the TypeScript compiler for generated types, the
# protocol library that editors use (against `vek-cloud lsp`) and the MCP SDK's client (against
# `vek-cloud experimental mcp`). Installed once, quietly, next to the build trees; in CI (CI=true) the
# tests that need them fail without them.
if [ ! -f build-tools/node_modules/typescript/bin/tsc ] ||
    [ ! -f build-tools/node_modules/vscode-languageserver-protocol/package.json ] ||
    [ ! -f build-tools/node_modules/@modelcontextprotocol/sdk/package.json ]; then
    npm install --prefix build-tools --no-audit --no-fund --silent typescript@5 \
        vscode-languageserver-protocol@3.17 @modelcontextprotocol/sdk@1 >/dev/null 2>&1 ||
        echo "the node packages could not be installed; the checks that need them cannot run"
fi

# The database servers: started once for both trees, stopped on every way out.
servers=$(mktemp -d)
trap 'bash scripts/test-servers.sh stop "$servers"' EXIT
bash scripts/test-servers.sh start "$servers"
# shellcheck disable=SC1091
source "$servers/env"

# The MongoDB driver keeps per-process statistics in /dev/shm/mongoc-<pid>. Programs that ended without
# removing theirs (the program itself did, before it learned to drop the name at start-up) make a new
# process that happens to get the same id warn on standard error; remove those of processes that are gone.
for segment in /dev/shm/mongoc-*; do
    [ -e "$segment" ] || continue
    kill -0 "${segment##*-}" 2>/dev/null || rm -f "$segment"
done

jobs=$(nproc)
status=0

# The lines that this branch changed (against its merge-base with main; on main itself, against the
# previous commit) must be formatted as .clang-format says. Lines nobody touched are left as they are.
base=$(git merge-base HEAD main 2>/dev/null || true)
if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
    base=$(git rev-parse --verify --quiet 'HEAD~' || true)
fi
if [ -n "$base" ]; then
    echo "== formatting (changes since ${base:0:12})"
    formatting=$(git clang-format --diff "$base" -- '*.cpp' '*.hpp' 2>&1 || true)
    case "$formatting" in
    "" | *"no modified files to format"* | *"did not modify any files"*) ;;
    *)
        echo "$formatting"
        echo "clang-format: the changed lines above are not formatted (run: git clang-format $base)"
        status=1
        ;;
    esac
fi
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
