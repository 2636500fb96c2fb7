"""The word method against the context method and PPMd, side by side in one run.

Dev set (every file, total): bits per byte of the word and context methods and
of pyppmd at orders 6 and 8, and compress / decompress speed in MB/s of
process CPU time (one thread, best of --runs passes per file), with the word
method's speed as a ratio of pyppmd order 6's. Short messages (the three sets
of bench/context.py, each message compressed alone): the word method's total
size and time per call against the context method's. Every output is checked
to come back.

    .venv/bin/python bench/word.py [--corpus DIR] [--runs 2] [--messages 1000] [--no-messages]
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

from context import DEV, message_sets


def cpu_best(fn, arg, runs: int):
    best, out = float("inf"), None
    for _ in range(runs):
        t0 = time.process_time()
        out = fn(arg)
        best = min(best, time.process_time() - t0)
    return best, out


def dev_rows(folder: Path, runs: int) -> dict[str, list[float]]:
    import pyppmd

    import tessik

    word, context = tessik.Codec(method="word"), tessik.Codec(method="context")
    codecs = {
        "word": (word.compress, word.decompress_bytes),
        "context": (context.compress, context.decompress_bytes),
        "ppmd-o6": (lambda b: pyppmd.compress(b, max_order=6, mem_size=16 << 20),
                    lambda z: pyppmd.decompress(z, max_order=6, mem_size=16 << 20)),
        "ppmd-o8": (lambda b: pyppmd.compress(b, max_order=8, mem_size=64 << 20),
                    lambda z: pyppmd.decompress(z, max_order=8, mem_size=64 << 20)),
    }
    totals: dict[str, list[float]] = {name: [0, 0.0, 0.0, 0] for name in codecs}
    files = sorted(folder.glob("*.txt"))
    if not files:
        raise SystemExit(f"no .txt files in {folder} (--corpus names the dev set)")
    for f in files:
        data = f.read_bytes()
        for name, (comp, decomp) in codecs.items():
            ct, packed = cpu_best(comp, data, runs)
            dt, back = cpu_best(decomp, packed, runs)
            if bytes(back) != data:
                raise AssertionError(f"{name} did not return {f.name}")
            t = totals[name]
            t[0] += len(packed)
            t[1] += ct
            t[2] += dt
            t[3] += len(data)
    return totals


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--corpus", type=Path, default=DEV)
    ap.add_argument("--runs", type=int, default=2)
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--no-messages", action="store_true")
    ap.add_argument("--no-dev", action="store_true")
    args = ap.parse_args()

    if not args.no_dev:
        totals = dev_rows(args.corpus, args.runs)
        ref = totals["ppmd-o6"]
        print("| dev set | bits/byte | compress MB/s | decompress MB/s | compress vs ppmd-o6 | decompress vs ppmd-o6 |")
        print("|---|---:|---:|---:|---:|---:|")
        for name, (size, ct, dt, n) in totals.items():
            print(f"| {name} | {8 * size / n:.3f} | {n / ct / 1e6:.2f} | {n / dt / 1e6:.2f} | "
                  f"{ref[1] / ct:.2f}x | {ref[2] / dt:.2f}x |")
    if not args.no_messages:
        import tessik

        word, context = tessik.Codec(method="word"), tessik.Codec(method="context")
        print()
        print("| messages | count | word bits/char | context bits/char | size vs context | "
              "compress time vs context | decompress time vs context |")
        print("|---|---:|---:|---:|---:|---:|---:|")
        for name, msgs in message_sets(args.corpus, args.messages).items():
            chars = sum(len(m.decode("utf-8", "replace")) for m in msgs)
            row = {}
            for cname, codec in (("word", word), ("context", context)):
                packed = [codec.compress(m) for m in msgs]
                if any(codec.decompress_bytes(p) != m for p, m in zip(packed, msgs)):
                    raise AssertionError(f"{cname} did not return a message of the {name} set")
                ct = min(cpu_best(lambda ms, c=codec: [c.compress(m) for m in ms], msgs, 1)[0] for _ in range(3))
                dt = min(cpu_best(lambda ps, c=codec: [c.decompress_bytes(p) for p in ps], packed, 1)[0]
                         for _ in range(3))
                row[cname] = (sum(map(len, packed)), ct, dt)
            w, c = row["word"], row["context"]
            print(f"| {name} | {len(msgs)} | {8 * w[0] / chars:.3f} | {8 * c[0] / chars:.3f} | "
                  f"{w[0] / c[0]:.3f} | {w[1] / c[1]:.2f}x | {w[2] / c[2]:.2f}x |")


if __name__ == "__main__":
    main()
