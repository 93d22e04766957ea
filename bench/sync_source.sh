#!/usr/bin/env bash
# The sync's source side (rows -> JSON lines -> zstd -3 -> temporary file) against the plain tools
# doing the same in one run: psql COPY | zstd -3, mariadb --quick | zstd -3, zstd -3 < file.csv.
# Rows of three short text columns; reports seconds, rows per second and peak memory.
# Starts the test servers unless VEK_TEST_PG_PORT names running ones.
# Usage: bench/sync_source.sh [build-dir] [rows...]   (default rows: 1000000 10000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 10000000)
if [ ! -x "$build/bench/sync_source_bench" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target sync_source_bench -j6 >/dev/null
fi
if [ -z "${VEK_TEST_PG_PORT:-}" ]; then
    servers=$(mktemp -d)
    trap 'bash scripts/test-servers.sh stop "$servers"' EXIT
    bash scripts/test-servers.sh start "$servers" >/dev/null
    # shellcheck disable=SC1091
    source "$servers/env"
fi
pw=vek-test-pw
pg="postgresql://vek:$pw@127.0.0.1:$VEK_TEST_PG_PORT/vek"
my="mysql://vek:$pw@127.0.0.1:$VEK_TEST_MYSQL_PORT/vek"
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${servers:-}" ] && bash scripts/test-servers.sh stop "$servers"' EXIT
bin="$build/bench/sync_source_bench"

# seconds and peak resident KiB of a command (a pipeline runs under sh -c)
measure() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    cat "$work/time"
}
row() { # label rows seconds peak
    awk -v l="$1" -v n="$2" -v s="$3" -v m="$4" 'BEGIN { printf "  %-34s %8.2f s %12.0f rows/s %9d KiB\n", l, s, n / s, m }'
}

for n in "${sizes[@]}"; do
    echo "== $n rows"
    PGPASSWORD=$pw psql -q -h 127.0.0.1 -p "$VEK_TEST_PG_PORT" -U vek vek -c \
        "DROP TABLE IF EXISTS bench_roles; CREATE TABLE bench_roles AS SELECT 'user' || g AS a, 'role' || (g % 10) AS b, 'org' || (g % 1000) AS c FROM generate_series(1, $n) g;" >/dev/null
    mariadb -h 127.0.0.1 -P "$VEK_TEST_MYSQL_PORT" -u vek -p$pw vek -e \
        "DROP TABLE IF EXISTS bench_roles; CREATE TABLE bench_roles AS SELECT CONCAT('user', seq) AS a, CONCAT('role', seq % 10) AS b, CONCAT('org', seq % 1000) AS c FROM seq_1_to_$n;" 2>/dev/null
    { echo "a,b,c"; PGPASSWORD=$pw psql -q -h 127.0.0.1 -p "$VEK_TEST_PG_PORT" -U vek vek -c \
        "COPY bench_roles TO STDOUT (FORMAT csv)"; } >"$work/roles.csv"
    q="SELECT a, b, c FROM bench_roles"

    read -r s m < <(measure "$bin" postgres "$pg" "$q"); row "postgres -> file (vek-cloud)" "$n" "$s" "$m"
    read -r s m < <(measure sh -c "PGPASSWORD=$pw psql -h 127.0.0.1 -p $VEK_TEST_PG_PORT -U vek vek -c 'COPY ($q) TO STDOUT' | zstd -3 -q > /dev/null")
    row "psql COPY | zstd -3" "$n" "$s" "$m"
    read -r s m < <(measure "$bin" mysql "$my" "$q"); row "mariadb -> file (vek-cloud)" "$n" "$s" "$m"
    read -r s m < <(measure sh -c "mariadb --quick -N -h 127.0.0.1 -P $VEK_TEST_MYSQL_PORT -u vek -p$pw vek -e '$q' | zstd -3 -q > /dev/null")
    row "mariadb --quick -N | zstd -3" "$n" "$s" "$m"
    read -r s m < <(measure "$bin" csv "$work/roles.csv"); row "csv -> file (vek-cloud)" "$n" "$s" "$m"
    read -r s m < <(measure sh -c "zstd -3 -q < $work/roles.csv > /dev/null"); row "zstd -3 < file.csv" "$n" "$s" "$m"
done
echo "== 100 small fact types"
head -n 101 "$work/roles.csv" >"$work/small.csv"
read -r s m < <(measure "$bin" many-csv "$work/small.csv" 100); row "100 x 100-row csv (vek-cloud)" 10000 "$s" "$m"
