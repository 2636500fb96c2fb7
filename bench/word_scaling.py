#!/usr/bin/env python3
"""Time and peak memory of one word-method call against the size of the text.

    .venv/bin/python bench/word_scaling.py [SIZE_MB ...] [--methods word,context]

For each size (default 1 10 50), each kind of text and each method, one fresh
subprocess builds the text, compresses it in one call and decompresses it in
one call, checking the round trip. It prints CPU seconds per MB both ways and
the peak RSS of each call over the RSS before it, per MB of text, so that a cost
growing faster than the text shows as a rising figure per MB; the context
method beside it gives a ratio from the same run on a noisy machine.

Kinds: "repeated": 200 distinct words, sentences repeated often (copies and
large contexts); "random": words drawn uniformly from the built-in word list
and from 100,000 made-up words (many spelled-out keys, contexts that rarely
repeat).
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]

CHILD = r"""
import gc, json, random, resource, sys, time
import tessik

def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

def peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

kind, size_mb, method, wordlist = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
rng = random.Random(1)
size = int(size_mb * 1e6)
if kind == "repeated":
    words = [w for w in open(wordlist, encoding="utf-8").read().split()[:200]]
    sentences = [" ".join(rng.choice(words) for _ in range(rng.randint(5, 14))).capitalize() + "." for _ in range(300)]
    parts, n = [], 0
    while n < size:
        s = rng.choice(sentences) + rng.choice([" ", " ", "\n"])
        parts.append(s); n += len(s)
else:
    listed = open(wordlist, encoding="utf-8").read().split()
    made = ["".join(rng.choice("bcdfghklmnprstvz") + rng.choice("aeiou") for _ in range(rng.randint(2, 5)))
            for _ in range(100_000)]
    pool = listed + made
    parts, n = [], 0
    while n < size:
        w = rng.choice(pool) + rng.choice([" "] * 12 + ["\n", ", ", ". "])
        parts.append(w); n += len(w)
text = "".join(parts).encode()
del parts
codec = tessik.Codec(method=method)
codec.decompress_bytes(codec.compress(b"warm up the module's pages"))
gc.collect(); reset_peak(); base = rss_mb()
t0 = time.process_time(); packed = codec.compress(text); t_c = time.process_time() - t0
peak_c = peak_mb() - base
gc.collect(); reset_peak(); base = rss_mb()
t0 = time.process_time(); back = codec.decompress_bytes(packed); t_d = time.process_time() - t0
peak_d = peak_mb() - base
assert back == text
mb = len(text) / 1e6
print(json.dumps({"mb": mb, "ratio": len(packed) / len(text), "c_s_per_mb": t_c / mb, "d_s_per_mb": t_d / mb,
                  "c_rss_per_mb": peak_c / mb, "d_rss_per_mb": peak_d / mb}))
"""


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sizes", nargs="*", type=float, default=[1, 10, 50])
    ap.add_argument("--methods", default="word,context")
    args = ap.parse_args()
    wordlist = REPO / "assets" / "wordlist.txt"
    print(f"{'kind':9} {'MB':>6} {'method':8} {'bytes/in':>8} {'comp s/MB':>9} {'dec s/MB':>9} "
          f"{'comp RSS/MB':>11} {'dec RSS/MB':>10}")
    for kind in ("repeated", "random"):
        for size in args.sizes:
            for method in args.methods.split(","):
                out = subprocess.run([sys.executable, "-c", CHILD, kind, str(size), method, str(wordlist)],
                                     check=True, capture_output=True, text=True).stdout
                r = json.loads(out)
                print(f"{kind:9} {r['mb']:6.1f} {method:8} {r['ratio']:8.4f} {r['c_s_per_mb']:9.4f} "
                      f"{r['d_s_per_mb']:9.4f} {r['c_rss_per_mb']:11.2f} {r['d_rss_per_mb']:10.2f}", flush=True)


if __name__ == "__main__":
    main()
