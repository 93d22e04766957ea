#!/usr/bin/env bash
# Wall time of the policy parser of REV against the working tree's, both linked into one program
# (bench/parse_pair/) and run in alternating order on one generated policy. Prints each side's
# median time and ratio to a byte scan, and the median over rounds of new time / old time; two
# copies of one parser read within about 1% of 1.
# Usage: bench/parse_pair.sh [build dir, Release, default build-bench] [rev, default main]
#        [rounds, default 200] [policy bytes, default 1048576] [cpu to pin the run to]
# Run it a few times: a run takes about a minute.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
build=${1:-build-bench}
rev=${2:-main}
rounds=${3:-200}
bytes=${4:-1048576}
cpu=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git -C "$repo" archive "$rev" zarn-ast | tar -x -C "$work"
cmake --build "$build" --target base >/dev/null
flags=(-std=c++23 -O3 -DNDEBUG -DFMT_SHARED -w -I"$repo/base/include")

side() { # name, source root
    mkdir -p "$work/$1"
    for f in "$2"/zarn-ast/src/*.cpp "$here/parse_pair/side.cpp"; do
        echo "$f"
    done | xargs -P "$(nproc)" -I{} sh -c 'g++ "$@" -c {} -o "$0/$(basename {}).o"' "$work/$1" \
        "${flags[@]}" -I"$2/zarn-ast/include" -I"$2/zarn-ast/src" -Dzarn_ast="zarn_ast_$1" \
        -DPARSE_PAIR_SIDE="parse_$1"
}
side old "$work"
side new "$repo"

# The allocator that the programs link, when there is one.
allocator=()
if jemalloc=$(find /usr/lib /usr/lib64 -name libjemalloc_pic.a -print -quit 2>/dev/null) && [ -n "$jemalloc" ]; then
    allocator=("$repo/cmake/allocator_conf.cpp" "$jemalloc" -ldl -lpthread -lm)
fi
g++ "${flags[@]}" -I"$here" "$here/parse_pair/main.cpp" "$work"/old/*.o "$work"/new/*.o \
    "${allocator[@]}" "$build/base/libbase.a" -lfmt -o "$work/parse_pair"
pin=()
if [ -n "$cpu" ]; then
    pin=(taskset -c "$cpu")
fi
"${pin[@]}" "$work/parse_pair" "$rounds" "$bytes"
