#!/usr/bin/env bash
# The policy preview's diff against `diff -u` on the same two files: policy-like texts of 10^4 and
# 10^5 lines with 1% of the lines edited. Times are the best of RUNS runs; memory is the peak
# resident set. The preview runs as a user runs it, `policy --preview --preview-format unified`
# against a local stand-in service (bench/fake_policy_service.py), and the diff alone through
# text_diff_tool; both outputs are checked against `diff -u` less its two header lines.
# Usage: bench/policy_diff.sh [build dir] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
runs=${2:-5}
bin=$build/bin/vek-cloud
tool=$build/bench/text_diff_tool
work=$(mktemp -d)
server=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# "seconds peak-KB" of the fastest run of a command (wall time, with the time tool's start-up); its
# output goes to $work/out.
measure() {
    local best= mem= start end t m
    for ((r = 0; r < runs; r++)); do
        start=$(date +%s%N)
        /usr/bin/time -f "%M" -o "$work/time" "$@" >"$work/out" 2>/dev/null || true
        end=$(date +%s%N)
        t=$(((end - start) / 1000))
        m=$(tail -n 1 "$work/time")
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then
            best=$t
            mem=$m
        fi
    done
    awk -v t="$best" -v m="$mem" 'BEGIN { printf "%.4f %s\n", t / 1e6, m }'
}

printf '%-8s %-44s %9s %11s %7s\n' lines command seconds "peak KB" ratio
for lines in 10000 100000; do
    old=$work/old.zarn
    new=$work/new.zarn
    python3 "$here/gen_policy_pair.py" "$lines" "$old" "$new"
    read -r base_t base_m < <(measure diff -u "$old" "$new")
    tail -n +3 "$work/out" >"$work/expected"
    printf '%-8s %-44s %9s %11s %7s\n' "$lines" "diff -u" "$base_t" "$base_m" "1.0"

    read -r t m < <(measure "$tool" "$old" "$new")
    cmp -s "$work/out" "$work/expected" && same=same || same=DIFFERENT
    printf '%-8s %-44s %9s %11s %7s  %s\n' "$lines" "text_diff_tool (diff alone)" "$t" "$m" \
        "$(awk -v a="$t" -v b="$base_t" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')" "$same"

    server=
    exec {port_fd}< <(exec python3 "$here/fake_policy_service.py" "$old")
    server=$!
    read -r port <&"$port_fd"
    read -r t m < <(VEK_URL=http://127.0.0.1:$port VEK_AUTH=e_0123456789_abcdefghijklmnopqrstuv NO_COLOR=1 \
        measure "$bin" --disable-self-update-check policy --preview --preview-format unified "$new")
    cmp -s "$work/out" "$work/expected" && same=same || same=DIFFERENT
    printf '%-8s %-44s %9s %11s %7s  %s\n' "$lines" "vek-cloud policy --preview (unified)" "$t" "$m" \
        "$(awk -v a="$t" -v b="$base_t" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')" "$same"
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    exec {port_fd}<&-
    server=
done
