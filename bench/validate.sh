#!/usr/bin/env bash
# Whole-process cost of the offline commands: `validate` on the example policy and on a generated
# ~1 MB policy, against /bin/true for the process floor; `generate-types` on the 1 MB policy on one
# core and on sixteen. Usage: bench/validate.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-20}
if [ ! -x "$build/bin/vek-cloud" ] || [ ! -x "$build/bench/gen_policy" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target vek-cloud gen_policy -j"$(nproc)" >/dev/null
fi
bin=$build/bin/vek-cloud
big=$(mktemp --suffix=.zarn)
peak_file=$(mktemp)
trap 'rm -f "$big" "$peak_file"' EXIT
# Just under the 1,000,000-byte policy limit.
"$build/bench/gen_policy" 985000 >"$big"

ms_per_run() {
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
    end=$(date +%s%N)
    awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}

floor=$(ms_per_run /bin/true)
printf '%-44s %10s ms\n' "/bin/true" "$floor"
printf '%-44s %10s ms\n' "validate examples/github.zarn" \
    "$(ms_per_run "$bin" --disable-self-update-check validate examples/github.zarn)"
printf '%-44s %10s ms\n' "validate generated $(($(stat -c %s "$big") / 1024)) KiB" \
    "$(ms_per_run "$bin" --disable-self-update-check validate "$big")"
# Type generation runs the whole signature extraction: once is enough, with its peak memory beside it.
once_with_peak() {
    local start end peak
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$peak_file" "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    peak=$(tail -n 1 "$peak_file")
    awk -v ns=$((end - start)) -v kb="$peak" 'BEGIN { printf "%10.2f ms  %8.1f MiB peak", ns / 1e6, kb / 1024 }'
}
if [ -x /usr/bin/time ]; then
    printf '%-44s %s\n' "generate-types 1 MB, 1 core" \
        "$(once_with_peak taskset -c 0 "$bin" --disable-self-update-check generate-types typescript "$big")"
    printf '%-44s %s\n' "generate-types 1 MB, 16 cores" \
        "$(once_with_peak taskset -c 0-15 "$bin" --disable-self-update-check generate-types typescript "$big")"
else
    runs=1
    printf '%-44s %10s ms\n' "generate-types 1 MB, 1 core" \
        "$(ms_per_run taskset -c 0 "$bin" --disable-self-update-check generate-types typescript "$big")"
    printf '%-44s %10s ms\n' "generate-types 1 MB, 16 cores" \
        "$(ms_per_run taskset -c 0-15 "$bin" --disable-self-update-check generate-types typescript "$big")"
fi
