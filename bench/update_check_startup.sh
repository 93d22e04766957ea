#!/usr/bin/env bash
# Start-up of `vek-cloud version` with the update check on and a fresh cache in
# the home directory (no network is touched), against /bin/true and against the
# same command with the check disabled (each run goes through env(1) alike).
# Usage: bench/update_check_startup.sh [path/to/vek-cloud] [runs]
set -euo pipefail
bin=${1:-build/bin/vek-cloud}
runs=${2:-300}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
printf '{"latest_version":"0.37.2","last_checked":"%s"}' "$now" >"$home/.vek-update"

time_runs() {
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do env -u DISABLE_SELF_UPDATE_CHECK HOME="$home" "$@" >/dev/null; done
    end=$(date +%s%N)
    echo $(((end - start) / runs / 1000))
}

floor=$(time_runs /bin/true)
off=$(time_runs "$bin" --disable-self-update-check version)
on=$(time_runs "$bin" version)
printf '%-46s %8s us/run\n' "/bin/true" "$floor" "vek-cloud version (check disabled)" "$off" \
    "vek-cloud version (check on, fresh cache)" "$on"
awk -v a="$on" -v b="$floor" -v c="$off" \
    'BEGIN { printf "ratio: %.1fx the process floor; %.2fx the run without the check\n", a / b, a / c }'
