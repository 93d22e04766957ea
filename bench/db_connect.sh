#!/usr/bin/env bash
# Connection set-up time with TLS: the program's Postgres connect against psql connecting with the
# same settings, in the same run: in-process (db_connect_bench), then whole processes (psql -c ''
# against `db_connect_bench once`, each with /bin/true for the process floor).
# Starts the test servers unless VEK_TEST_PG_PORT names running ones.
# Usage: bench/db_connect.sh [build-dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
runs=${2:-200}
if [ ! -x "$build/bench/db_connect_bench" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target db_connect_bench -j"$(nproc)" >/dev/null
fi
if [ -z "${VEK_TEST_PG_PORT:-}" ]; then
    servers=$(mktemp -d)
    trap 'bash scripts/test-servers.sh stop "$servers"' EXIT
    bash scripts/test-servers.sh start "$servers" >/dev/null
    # shellcheck disable=SC1091
    source "$servers/env"
fi

"$build/bench/db_connect_bench" "$runs"

ms_per_run() {
    local start end
    start=$(date +%s%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }; done
    end=$(date +%s%N)
    awk -v ns=$((end - start)) -v n="$runs" 'BEGIN { printf "%.2f", ns / n / 1e6 }'
}
info="host=127.0.0.1 port=$VEK_TEST_PG_PORT user=vek dbname=vek sslmode=verify-full sslrootcert=$VEK_TEST_CA_FILE"
export PGPASSWORD=vek-test-pw
floor=$(ms_per_run /bin/true)
psql_ms=$(ms_per_run psql -X -q "$info" -c '')
ours_ms=$(ms_per_run "$build/bench/db_connect_bench" once verified)
printf '%-58s %8s ms\n' "/bin/true" "$floor"
printf '%-58s %8s ms\n' "psql, verify-full with the test CA (process)" "$psql_ms"
printf '%-58s %8s ms  x%s\n' "ours, require with the test CA (process)" "$ours_ms" \
    "$(awk -v a="$ours_ms" -v b="$psql_ms" 'BEGIN { printf "%.2f", a / b }')"
