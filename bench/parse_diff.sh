#!/usr/bin/env bash
# Differential run of the policy parser: the parser of REV against the working tree's, over the same
# texts (bench/parse_diff_inputs.py, with generated policies of 2 kB to 1 MB among the seeds). Both
# sides print a hash of a canonical dump per text (bench/parse_dump.cpp): every node's kind, value and
# span, or the error's kind, position, message and excerpt. Prints the number of texts and of
# differences, and the dumps of the first few texts that differ.
# Usage: bench/parse_diff.sh [build dir] [rev, default main] [count, default 300000] [seed, default 1]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-build}
rev=${2:-main}
count=${3:-300000}
seed=${4:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src" "$work/extra"
git -C "$repo" archive "$rev" | tar -x -C "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEK_BUILD_TESTS=OFF \
    -DVEK_BUILD_BENCH=OFF >/dev/null
cmake --build "$work/build" -j6 --target zarn-ast base >/dev/null
cmake --build "$build" -j6 --target zarn-ast base gen_policy >/dev/null

dump() { # side, source tree, build tree
    g++ -std=c++23 -O2 -I"$2/zarn-ast/include" -I"$2/base/include" "$here/parse_dump.cpp" \
        "$3/zarn-ast/libzarn-ast.a" "$3/base/libbase.a" -lfmt -o "$work/dump-$1"
}
dump old "$work/src" "$work/build"
dump new "$repo" "$build"

for size in 2000 20000 200000 1048576; do
    "$build/bench/gen_policy" "$size" >"$work/extra/generated-$size.zarn"
done
texts=$(python3 "$here/parse_diff_inputs.py" "$work/inputs" "$seed" "$count" "$work/extra")

# The dumps recurse into the trees, which nest as deep as a text is long.
ulimit -s unlimited
"$work/dump-old" "$work/inputs" >"$work/old"
"$work/dump-new" "$work/inputs" >"$work/new"
differing=$(diff "$work/old" "$work/new" | grep '^<' | awk '{print $2}' || true)
echo "texts: $texts  differences: $(echo -n "$differing" | grep -c . || true)"
if [ -n "$differing" ]; then
    first=$(echo "$differing" | head -5 | tr '\n' ' ')
    # shellcheck disable=SC2086
    diff <("$work/dump-old" "$work/inputs" -v $first) <("$work/dump-new" "$work/inputs" -v $first) || true
    exit 1
fi
