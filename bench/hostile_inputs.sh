#!/usr/bin/env bash
# Time, peak memory, exit status and standard error size of the offline commands on inputs that a careless
# edit or a hostile file can produce: a product rule, repeated conjuncts, groups of alternatives, facts
# under one rule, 100,000 ground facts, a line of 150,000 variables, a chain of 15,600 resource blocks and
# an endless stream. Each run is cut off after 60 s and 3 GB of address space.
# Usage: bench/hostile_inputs.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [ ! -x "$build/bin/vek-cloud" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target vek-cloud -j"$(nproc)" >/dev/null
fi
bin=$(realpath "$build/bin/vek-cloud")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

python3 - "$dir" <<'PY'
import itertools, string, sys
d = sys.argv[1]
def write(name, text):
    open(f"{d}/{name}", "w").write(text)
digits = "[0,1,2,3,4,5,6,7,8,9]"
write("product.zarn", "f(%s) if %s;\n" % (", ".join("abcdefghi"),
      " and ".join(f"{v} in {digits}" for v in "abcdefghi")))
write("conjuncts.zarn", "g(1);\nf(x) if %s;\n" % " and ".join(["g(x)"] * 20))
write("or-groups.zarn", "a(1);\nb(2);\nf(x) if %s;\n" % " and ".join(["(a(x) or b(x))"] * 20))
write("facts-and-rule.zarn", "".join(f"g{i}(1);\n" for i in range(20)) +
      "f(x) if %s;\n" % " and ".join(f"g{i}(x)" for i in range(20)))
write("ground-facts.zarn", "".join(f"f({i});\n" for i in range(100000)))
keywords = {"in", "if", "and", "or", "on", "not", "iff", "mod", "rem", "type", "test", "true", "false",
            "setup", "debug", "print"}
names = []
for n in range(1, 5):
    for t in itertools.product(string.ascii_lowercase, *[string.ascii_lowercase + string.digits + "_"] * (n - 1)):
        if "".join(t) not in keywords:
            names.append("".join(t))
        if len(names) == 150000:
            break
    if len(names) == 150000:
        break
write("long-line.zarn", "f(" + ",".join(names) + ");\n")
alphabet = string.digits + string.ascii_letters
def name(i):
    s = ""
    while True:
        s = alphabet[i % 62] + s
        i //= 62
        if i == 0:
            return "R" + s
chain = ['has_relation(R1{"a"}, "q", R0{"b"});\n', 'resource R0{roles=["r"];}\n']
chain += ['resource %s{roles=["r"];relations={q:%s};"r"if"r"on"q";}\n' % (name(i), name(i - 1))
          for i in range(1, 15600)]
write("chain.zarn", "".join(chain))
PY

run() {
    local label=$1
    shift
    local stats
    stats=$( (ulimit -v 3000000
              /usr/bin/time -f '%e %M %x' -o "$dir/time" timeout 60 "$bin" --disable-self-update-check "$@" \
                  2>&1 >/dev/null | wc -c >"$dir/err") 2>/dev/null; cat "$dir/time" | tail -n 1)
    read -r seconds kb status <<<"$stats"
    printf '%-44s %8s s %8.1f MiB  exit %-3s stderr %s B\n' "$label" "$seconds" "$(awk -v k="$kb" 'BEGIN{print k/1024}')" \
        "$status" "$(cat "$dir/err")"
}
cd "$dir"
for f in product conjuncts or-groups facts-and-rule ground-facts; do
    run "generate-types $f" generate-types typescript "$f.zarn"
done
run "validate product" validate product.zarn
run "validate long-line" validate long-line.zarn
run "validate chain" validate chain.zarn
run "validate /dev/zero" validate /dev/zero
