#!/usr/bin/env bash
# The service client against curl, both as whole processes talking to the same local fake:
#  1. one authorize-shaped POST per process (start-up, connect, request, answer, exit);
#  2. 1,000 sequential POSTs in one process on one kept-alive connection, against curl given the
#     same 1,000 URLs on one command line (which also reuses its connection).
# The two sides run alternately in rounds so that drift of the machine's speed hits both alike.
# curl is given --compressed because the client, like most HTTP clients, accepts compressed answers
# (and the fake then compresses).
# Usage: bench/http_client.sh [build dir] [round-trip runs]
set -euo pipefail
build=${1:-build}
runs=${2:-300}
client="$build/bench/http_client_run"
command -v curl >/dev/null || { echo "curl is not installed"; exit 1; }

coproc FAKE { exec "$build/bench/http_fake_server"; }
read -r url <&"${FAKE[0]}"
trap 'exec {FAKE[1]}>&-; wait' EXIT

body='{"actor_type":"User","actor_id":"alice","action":"read","resource_type":"Repo","resource_id":"acme","context_facts":[],"explain":false,"include_all_facts":false}'
curl_args=(-s --compressed -X POST -A vek-cloud/0.37.2 -H 'Authorization: Basic bench-key' -H 'X-Vek-Client-Id: cli'
           -H 'Accept: application/json' -H 'Content-Type: application/json'
           -H 'X-Request-ID: 0b7e5c1e-3f1a-4c55-9d7e-2f9f6c1b8a10' --data-binary "$body")

now() { date +%s%N; }
ours=0 theirs=0
rounds=$((runs / 10))
for ((r = 0; r < rounds; r++)); do
    t0=$(now); for ((i = 0; i < 10; i++)); do "$client" authorize "$url" >/dev/null; done; t1=$(now)
    for ((i = 0; i < 10; i++)); do curl "${curl_args[@]}" "$url/api/authorize" >/dev/null; done; t2=$(now)
    ours=$((ours + t1 - t0)); theirs=$((theirs + t2 - t1))
done
n=$((rounds * 10))
printf 'one authorize POST per process   client %6d us   curl %6d us   ratio %.2f\n' \
    $((ours / n / 1000)) $((theirs / n / 1000)) "$(awk -v a=$ours -v b=$theirs 'BEGIN{print a/b}')"

urls=()
for ((i = 0; i < 1000; i++)); do urls+=("$url/api/authorize"); done
ours=0 theirs=0
for ((r = 0; r < 5; r++)); do
    t0=$(now); "$client" sequential "$url" 1000 >/dev/null; t1=$(now)
    curl "${curl_args[@]}" "${urls[@]}" >/dev/null; t2=$(now)
    ours=$((ours + t1 - t0)); theirs=$((theirs + t2 - t1))
done
printf '1000 sequential POSTs, 1 process client %6d us   curl %6d us   ratio %.2f\n' \
    $((ours / 5 / 1000)) $((theirs / 5 / 1000)) "$(awk -v a=$ours -v b=$theirs 'BEGIN{print a/b}')"
