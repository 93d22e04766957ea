#!/usr/bin/env bash
# Process start-up cost: `vek-cloud version` against /bin/true, the floor of
# starting any process. Usage: bench/startup.sh [path/to/vek-cloud] [runs]
set -euo pipefail
bin=${1:-build/bin/vek-cloud}
runs=${2:-300}

time_runs() {
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
    end=$(date +%s%N)
    echo $(( (end - start) / runs / 1000 ))
}

floor=$(time_runs /bin/true)
ours=$(time_runs "$bin" --disable-self-update-check version)
printf '%-40s %8s us/run\n' "/bin/true" "$floor"
printf '%-40s %8s us/run\n' "vek-cloud version" "$ours"
awk -v a="$ours" -v b="$floor" 'BEGIN { printf "ratio: %.1fx the process floor\n", a / b }'
