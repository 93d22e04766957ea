#!/usr/bin/env bash
# Time and peak memory of `generate-types typescript` on generated policies of about 100 KB, 300 KB and
# 1 MB, each beside `validate` of the same file as the baseline, with the ratios to it. An optional second
# binary (an older build) is measured in the same run, so that before and after share the machine state.
# Usage: bench/generate_types.sh [build-dir] [other-vek-cloud] [cores]
#   cores: the CPU list for taskset (default 0, one core; e.g. 0-15 for sixteen).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
other=${2:-}
cores=${3:-0}
if [ ! -x "$build/bin/vek-cloud" ] || [ ! -x "$build/bench/gen_policy" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target vek-cloud gen_policy -j"$(nproc)" >/dev/null
fi
if [ ! -x /usr/bin/time ]; then
    echo "bench/generate_types.sh needs /usr/bin/time (Debian package time) for peak memory" >&2
    exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# One run: wall seconds and peak resident MiB, separated by a space; the output goes to $dir/out.
measure() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$dir/peak" taskset -c "$cores" "$@" >"$dir/out" 2>/dev/null || true
    end=$(date +%s%N)
    awk -v ns=$((end - start)) -v kb="$(tail -n 1 "$dir/peak")" 'BEGIN { printf "%.3f %.1f", ns / 1e9, kb / 1024 }'
}

bins=("$build/bin/vek-cloud")
[ -n "$other" ] && bins+=("$other")
printf '%-8s %-10s %-28s %9s %9s %8s %8s\n' size binary command seconds MiB "x time" "x mem"
for bytes in 100000 300000 985000; do
    policy="$dir/policy-$bytes.zarn"
    "$build/bench/gen_policy" "$bytes" >"$policy"
    label="$((bytes / 1000)) KB"
    for bin in "${bins[@]}"; do
        name=$([ "$bin" = "${bins[0]}" ] && echo this || echo other)
        read -r vt vm <<<"$(measure "$bin" --disable-self-update-check validate "$policy")"
        read -r gt gm <<<"$(measure "$bin" --disable-self-update-check generate-types typescript "$policy")"
        cp "$dir/out" "$dir/module-$bytes-$name.ts"
        printf '%-8s %-10s %-28s %9s %9s\n' "$label" "$name" validate "$vt" "$vm"
        awk -v l="$label" -v n="$name" -v gt="$gt" -v gm="$gm" -v vt="$vt" -v vm="$vm" \
            'BEGIN { printf "%-8s %-10s %-28s %9s %9s %7.1fx %7.1fx\n", l, n, "generate-types typescript", gt, gm, gt / vt, gm / vm }'
    done
    if [ -n "$other" ] && ! cmp -s "$dir/module-$bytes-this.ts" "$dir/module-$bytes-other.ts"; then
        echo "the two binaries wrote different modules for the $label policy" >&2
        exit 1
    fi
done
