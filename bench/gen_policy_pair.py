#!/usr/bin/env python3
"""Two policy-like texts of N lines, the second with 1% of the lines edited.

Usage: gen_policy_pair.py LINES OLD NEW [SEED]
Most lines repeat a few shapes (rule bodies, braces, blank lines), as policies do; a numbered
resource name makes the rest unique. Every 100th line, at a random offset, is edited in place.
"""
import random
import sys

lines, old_path, new_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
shapes = [
    "resource Repo{n} {{\n",
    "  permissions = [\"read\", \"push\"];\n",
    "  roles = [\"reader\", \"maintainer\"];\n",
    "  \"read\" if \"reader\";\n",
    "  \"push\" if \"maintainer\";\n",
    "}}\n",
    "\n",
    "has_role(user: User, \"reader\", repo: Repo{n}) if has_relation(repo, \"parent\", org: Org{n});\n",
]
old = [shapes[i % len(shapes)].format(n=i // len(shapes)) for i in range(lines)]
new = list(old)
for block in range(0, lines, 100):
    i = min(lines - 1, block + rng.randrange(100))
    new[i] = new[i].rstrip("\n") + " # edited\n"
with open(old_path, "w") as f:
    f.writelines(old)
with open(new_path, "w") as f:
    f.writelines(new)
