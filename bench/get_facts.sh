#!/usr/bin/env bash
# `vek-cloud get` receiving 10^5 and 10^6 facts from a local static server: facts per second and peak
# memory, against `curl -s URL > /dev/null` fetching the same answer in the same run (the floor of
# moving the bytes at all).
# Usage: bench/get_facts.sh [path/to/vek-cloud] [runs per side] [sizes...]
set -euo pipefail
bin=$(realpath "${1:-build/bin/vek-cloud}")
runs=${2:-3}
shift $(( $# > 2 ? 2 : $# ))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 1000000)

dir=$(mktemp -d)
server=
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
mkdir -p "$dir/api"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$dir" "$port" >/dev/null 2>&1 &
server=$!
url="http://127.0.0.1:$port"
for _ in $(seq 50); do curl -s -o /dev/null "$url/" && break; sleep 0.1; done

# Best wall time in microseconds and the peak resident set (KiB) of the best run.
measure() {
    local best=0 mem=0 start end kib us
    for ((i = 0; i < runs; i++)); do
        start=$(date +%s%N)
        /usr/bin/time -f %M -o "$dir/mem" "$@" >/dev/null 2>&1
        end=$(date +%s%N)
        kib=$(tail -1 "$dir/mem")
        us=$(( (end - start) / 1000 ))
        if (( best == 0 || us < best )); then best=$us; mem=$kib; fi
    done
    echo "$best $mem"
}

export VEK_URL=$url VEK_AUTH=bench-key DISABLE_SELF_UPDATE_CHECK=true
printf '%-10s %-10s %12s %14s %12s\n' facts side "time ms" "facts/s" "peak MiB"
for n in "${sizes[@]}"; do
    python3 - "$n" "$dir/api/facts" <<'PY'
import sys
n, path = int(sys.argv[1]), sys.argv[2]
with open(path, "w") as f:
    f.write("[")
    for i in range(n):
        if i:
            f.write(",")
        f.write('{"predicate":"has_role","args":[{"type":"User","id":"user-%d"},'
                '{"type":"String","id":"member"},{"type":"Repo","id":"repo-%d"}]}' % (i, i % 1000))
    f.write("]")
PY
    lines=$("$bin" get -q | wc -l)
    [ "$lines" -eq "$n" ] || { echo "expected $n lines, got $lines" >&2; exit 1; }
    read -r ours ours_kib < <(measure "$bin" get -q)
    read -r floor floor_kib < <(measure curl -s "$url/api/facts")
    for side in vek-cloud curl; do
        if [ $side = vek-cloud ]; then us=$ours; kib=$ours_kib; else us=$floor; kib=$floor_kib; fi
        awk -v n="$n" -v s="$side" -v us="$us" -v kib="$kib" \
            'BEGIN { printf "%-10d %-10s %12.1f %14.0f %12.1f\n", n, s, us / 1000, n / (us / 1e6), kib / 1024 }'
    done
    awk -v a="$ours" -v b="$floor" -v m="$(stat -c %s "$dir/api/facts")" \
        'BEGIN { printf "           answer %.1f MiB; vek-cloud takes %.1fx the time of curl\n", m / 1048576, a / b }'
done
