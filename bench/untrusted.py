"""Time and peak memory of decompressing data that did not come from tessik.

    python bench/untrusted.py [--tries 2000]

Each case runs in a fresh child process so that its peak resident size
(ru_maxrss) is its own; the table gives the slowest single call and that peak.
"""

import argparse
import json
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

# Writes the compressed form of 100 MB of one repeated word to argv[1].
BOMB = "import sys, tessik; open(sys.argv[1], 'wb').write(tessik.compress('word ' * 20_000_000))"

CHILD = textwrap.dedent("""
    import json, random, resource, sys, time
    import tessik

    def varint(n):
        out = bytearray()
        while True:
            b = n & 0x7F
            n >>= 7
            out.append(b | (0x80 if n else 0))
            if not n:
                return bytes(out)

    case, tries = sys.argv[1], int(sys.argv[2])
    codec = tessik.Codec()
    rng = random.Random(1)
    if case == "random bytes":
        inputs = [rng.randbytes(rng.randrange(1, 200)) for _ in range(tries)]
    elif case == "random payload, count 2^31-1":
        inputs = [varint(2**31 - 1) + varint(0) + rng.randbytes(rng.randrange(2, 60)) for _ in range(tries)]
    elif case == "cut stream, count 2^31-1":
        packed = codec.compress(open(sys.argv[3], encoding="utf-8").read()[:20000])
        inputs = [varint(2**31 - 1) + varint(0) + packed[4:n] for n in range(6, min(len(packed), 6 + tries))]
    elif case.startswith("100 MB"):
        inputs = [open(sys.argv[4], "rb").read()]
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    worst, outcomes = 0.0, {}
    for data in inputs:
        t = time.perf_counter()
        try:
            codec.decompress_bytes(data, max_length=1_000_000 if "max_length" in case else None)
            kind = "returned"
        except ValueError:
            kind = "ValueError"
        except MemoryError:
            kind = "MemoryError"
        worst = max(worst, time.perf_counter() - t)
        outcomes[kind] = outcomes.get(kind, 0) + 1
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"inputs": len(inputs), "bytes": max(map(len, inputs)), "worst_s": worst,
                      "peak_mb": peak / 1024, "growth_mb": (peak - base) / 1024, "outcomes": outcomes}))
""")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tries", type=int, default=2000)
    ap.add_argument("--text", default=str(Path(__file__).resolve().parent / "sample" /
                                          "austen-pride-and-prejudice-ch1.txt"))
    args = ap.parse_args()
    print("| case | inputs | largest input | slowest call | peak RSS (growth) | outcomes |")
    print("|---|---:|---:|---:|---:|---|")
    with tempfile.TemporaryDirectory() as tmp:
        bomb = Path(tmp) / "bomb.tsk"
        subprocess.run([sys.executable, "-c", BOMB, str(bomb)], check=True)
        for case in ("random bytes", "random payload, count 2^31-1", "cut stream, count 2^31-1",
                     f"100 MB of text in {bomb.stat().st_size} bytes, max_length 1 MB"):
            run_case(case, args, bomb)


def run_case(case, args, bomb):
    proc = subprocess.run([sys.executable, "-c", CHILD, case, str(args.tries), args.text, str(bomb)],
                          capture_output=True, text=True, check=True)
    r = json.loads(proc.stdout)
    outcomes = ", ".join(f"{k} {v}" for k, v in sorted(r["outcomes"].items()))
    print(f"| {case} | {r['inputs']} | {r['bytes']} B | {r['worst_s'] * 1000:.1f} ms | "
          f"{r['peak_mb']:.0f} MB (+{r['growth_mb']:.0f}) | {outcomes} |")


if __name__ == "__main__":
    main()
