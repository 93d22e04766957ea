#!/usr/bin/env bash
# Policy test runs against SWI-Prolog's tabling on the same work. test_run_bench builds each workload
# (setup facts and assertions) once and writes it both as a policy test block and as a tabled Prolog
# program; each side then adds the setup facts and answers every assertion with one query, timed
# together, in a process of its own (so peak memory is per workload).
# Usage: bench/test_run_vs_swipl.sh [build-dir] [scale] [runs] [earlier-bench]
#   earlier-bench  another test_run_bench binary (an earlier build, say) that runs alternately with the
#                  other two and gets columns of its own, so that a change is measured in one run
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
scale=${2:-1}
runs=${3:-3}
earlier=${4:-}

# SWI-Prolog is needed by this comparison only: it is installed here, never by the tests.
if ! command -v swipl >/dev/null; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends swi-prolog-nox >/dev/null
fi
if [ ! -x "$build/bench/test_run_bench" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target test_run_bench -j"$(nproc)" >/dev/null
fi
bench=$build/bench/test_run_bench
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$bench" "$scale" --prolog "$dir"

# The two sides run alternately on one core, `runs` times each, and each keeps its fastest run: the
# machine's speed drifts between runs, and alternating exposes both sides to the same drift.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(($(nproc) - 1))")
# Keeps in variable $1 the faster of its line and line $2 (name facts assertions passed ms peak-KiB).
keep_faster() {
    local -n kept=$1
    if [ -z "$kept" ] || awk -v a="$2" -v b="$kept" \
        'BEGIN { split(a, x, "\t"); split(b, y, "\t"); exit !(x[5] < y[5]) }'; then
        kept=$2
    fi
}

printf '%-10s %6s %6s %12s %12s %8s %12s %12s %12s %12s' workload facts asserts "ours ms" "swi ms" \
    "ratio" "ours a/s" "swi a/s" "ours KiB" "swi KiB"
[ -n "$earlier" ] && printf ' %12s %8s' "earlier ms" "ratio"
printf '\n'
status=0
for w in chain chain_left tree tree_left parity roles; do
    ours="" swi="" before=""
    for ((i = 0; i < runs; i++)); do
        # A side whose assertions fail still prints its line; the comparison below reports it.
        keep_faster ours "$("${pin[@]}" "$bench" "$scale" --only "$w" --tsv | tail -n 1 || true)"
        keep_faster swi "$("${pin[@]}" swipl "$dir/$w.pl" 2>/dev/null | tail -n 1 || true)"
        if [ -n "$earlier" ]; then
            keep_faster before "$("${pin[@]}" "$earlier" "$scale" --only "$w" --tsv | tail -n 1 || true)"
        fi
    done
    IFS=$'\t' read -r _ facts asserts ours_passed ours_ms ours_kib <<<"$ours"
    IFS=$'\t' read -r _ swi_facts swi_asserts swi_passed swi_ms swi_kib <<<"$swi"
    if [ "$facts" != "$swi_facts" ] || [ "$asserts" != "$swi_asserts" ] ||
        [ "$ours_passed" != "$asserts" ] || [ "$swi_passed" != "$swi_asserts" ]; then
        echo "$w: the two sides disagree: ours [$ours] swi [$swi]" >&2
        status=1
    fi
    IFS=$'\t' read -r _ _ _ _ before_ms _ <<<"$before"
    awk -v w="$w" -v f="$facts" -v n="$asserts" -v o="$ours_ms" -v s="$swi_ms" -v ok="$ours_kib" \
        -v sk="$swi_kib" -v b="$before_ms" 'BEGIN {
            printf "%-10s %6d %6d %12.1f %12.1f %8.2f %12.1f %12.1f %12d %12d",
                w, f, n, o, s, o / s, n / (o / 1000), n / (s / 1000), ok, sk
            if (b != "") printf " %12.1f %8.2f", b, b / s
            printf "\n" }'
done
exit $status
