#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (AddressSanitizer and UndefinedBehaviorSanitizer on) and
# runs each for the given time, starting from its checked-in corpus, with 2 GiB of memory and 10 s per
# input. New inputs go to build-fuzz/corpus/<target>, findings to build-fuzz/findings/<target>.
# Usage: fuzz/run.sh [seconds per target, default 600] [target...]
#   (targets: parser load json manifest lsp_framing mcp_lines
#    data_bindings_reader docuql_parser)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(parser load json manifest lsp_framing mcp_lines data_bindings_reader docuql_parser); fi

bash scripts/install-deps.sh
build=build-fuzz
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEK_FUZZ=ON -DVEK_SANITIZE=ON -DVEK_BUILD_TESTS=OFF -DVEK_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz-}"

status=0
for target in "${targets[@]}"; do
    corpus=$build/corpus/$target
    findings=$build/findings/$target
    mkdir -p "$corpus" "$findings"
    echo "== fuzz-$target for ${seconds}s"
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$build/fuzz/fuzz-$target" "$corpus" "fuzz/corpus/$target" \
        -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 \
        -artifact_prefix="$findings/" -print_final_stats=1 || status=1
done
exit $status
