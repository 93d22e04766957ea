#!/usr/bin/env python3
"""Writes the inputs of a differential parser run (bench/parse_diff.sh) as records of a 32-bit
little-endian length and that many bytes: every .zarn file of the repository, the parser fuzz
seeds, the policy-like strings of the test sources, the texts of EXTRA_DIR (e.g. generated
policies), truncations of all of these every few bytes, then random token and byte mutations of
them up to COUNT texts in all.
Usage: parse_diff_inputs.py OUT [SEED] [COUNT] [EXTRA_DIR]"""
import os, re, random, struct, sys, glob, subprocess
random.seed(int(sys.argv[2]) if len(sys.argv) > 2 else 1)
repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
seeds = []
def add(b):
    if isinstance(b, str): b = b.encode('utf-8', 'surrogatepass')
    seeds.append(b)
files = subprocess.run(['git','-C',repo,'ls-files'],capture_output=True,text=True).stdout.split()
for f in files:
    if f.endswith('.zarn'): add(open(os.path.join(repo,f),'rb').read())
for f in glob.glob(repo+'/fuzz/corpus/parser/*'): add(open(f,'rb').read())
if len(sys.argv) > 4:
    for f in glob.glob(os.path.join(sys.argv[4], '*')): add(open(f,'rb').read())
big = [s for s in seeds if len(s) > 100000]
seeds = [s for s in seeds if len(s) <= 100000]
# string literals from tests
def unescape(s):
    try: return bytes(s,'utf-8').decode('unicode_escape').encode('latin-1','replace')
    except Exception: return s.encode()
for f in files:
    if re.match(r'(zarn-ast|zarn-core|zarn-lsp|api|cli)/tests/.*\.(cpp|hpp)$', f):
        src = open(os.path.join(repo,f), encoding='utf-8', errors='replace').read()
        for m in re.finditer(r'R"([^(\s]*)\((.*?)\)\1"', src, re.S): add(m.group(2))
        for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"', src):
            s = m.group(1)
            if re.search(r'[;(){}]|\b(if|and|or|test|allow|actor|resource|declare)\b', s): add(unescape(s))
seeds = list(dict.fromkeys(seeds))
tokre = re.compile(rb'"(?:[^"\\\n]|\\.)*"|@?[A-Za-z_][A-Za-z0-9_]*!?|\d+|!=|<=|>=|#[^\n]*|\s+|.', re.S)
vocab = [b'(',b')',b'{',b'}',b'[',b']',b',',b';',b':',b'=',b'!=',b'<',b'<=',b'>',b'>=',b'+',b'-',b'*',b'/',
 b'if',b'and',b'or',b'not',b'in',b'on',b'global',b'matches',b'matches!',b'type',b'declare',b'test',b'fixture',
 b'setup',b'assert',b'assert_not',b'extends',b'iff',b'@nonrec',b'@noinline',b'debug',b'print',b'forall',b'mod',b'rem',
 b'@current_unix_time',b'_',b'x',b'y',b'foo',b'actor',b'resource',b'Actor',b'Resource',b'Global',b'String',b'Integer',
 b'Boolean',b'User',b'true',b'false',b'0',b'1',b'42',b'9223372036854775807',b'9223372036854775808',b'"s"',b'"a\\nb"',
 b'"',b'\\',b'#c\n',b'\n',b' ',b'\xc3\xa9',b'\xff',b'\t',b'User{"a"}',b'Actor{"x"}',b'Integer{1}',b'String{"s"}',
 b'Boolean{true}',b'X{y}',b'f(x)',b'roles = ["a"];',b'relations = {a: User};',b'assert f(x);',b'allow']
def toks(s): return tokre.findall(s)
def mutate(s):
    t = toks(s)
    k = random.randrange(9)
    if not t: return random.choice(vocab)
    if k == 0:  # delete tokens
        for _ in range(random.randint(1,3)):
            if t: del t[random.randrange(len(t))]
    elif k == 1:  # insert
        for _ in range(random.randint(1,3)):
            t.insert(random.randrange(len(t)+1), random.choice(vocab) + random.choice([b'',b' ']))
    elif k == 2:  # swap adjacent
        i = random.randrange(len(t)); j = min(len(t)-1, i + random.randint(1,3)); t[i], t[j] = t[j], t[i]
    elif k == 3:  # replace
        for _ in range(random.randint(1,2)): t[random.randrange(len(t))] = random.choice(vocab)
    elif k == 4:  # truncate
        return s[:random.randrange(len(s)+1)]
    elif k == 5:  # random bytes
        b = bytearray(s)
        for _ in range(random.randint(1,3)):
            if b: b[random.randrange(len(b))] = random.randrange(256)
        return bytes(b)
    elif k == 6:  # duplicate token
        i = random.randrange(len(t)); t.insert(i, t[i])
    elif k == 7:  # copy a token elsewhere
        t.insert(random.randrange(len(t)+1), t[random.randrange(len(t))])
    else:  # splice two seeds
        o = toks(random.choice(seeds)); i = random.randrange(len(t)+1); j = random.randrange(len(o)+1)
        t = t[:i] + o[j:j+random.randint(1,20)] + t[i:]
    return b''.join(t)
out = open(sys.argv[1], 'wb')
n = 0
def emit(b):
    global n
    out.write(struct.pack('<I', len(b))); out.write(b); n += 1
for s in seeds + big: emit(s)
# truncations at every few bytes of every (small) seed
for s in seeds:
    step = max(1, len(s)//60)
    for i in range(0, len(s), step): emit(s[:i])
# truncations of big generated policies at random points near tokens (a few)
for s in big:
    for _ in range(20): emit(s[:random.randrange(len(s))])
target = int(sys.argv[3]) if len(sys.argv) > 3 else 300000
while n < target:
    s = random.choice(seeds)
    for _ in range(random.choice([1,1,1,2,3])): s = mutate(s)
    emit(s)
print(n)
