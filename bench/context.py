#!/usr/bin/env python3
"""The context method beside the classic method and general-purpose peers.

    python bench/context.py [--messages N] [--runs N] [--corpus DIR] [--train DIR]

Short messages, each compressed alone (sets cut from the dev set):
  dialogue  lines of the dialogue file (about 57 bytes)
  web       lines of the web-text file
  wiki      lines of 200 bytes or more of the Wikipedia file (paragraphs)
for: tessik classic, tessik context, zlib -9, and zstd -19 with a dictionary
trained on the training corpus (if `zstandard` is installed). Reports bits per
character (total compressed bits over total characters), the size against
classic, and the mean time per compress and decompress call (best of --runs
passes over the set, process CPU time).

Whole documents (every dev file): sizes and speeds of classic (level 1),
context and bzip2 -9, in the same run.

Every output is checked to decompress to its input.
"""

from __future__ import annotations

import argparse
import bz2
import random
import time
import zlib
from pathlib import Path

import tessik
from latency import best_pass

REPO = Path(__file__).resolve().parents[1]
DEV = REPO.parent / "shared" / "corpus" / "dev"
TRAIN = REPO.parent / "shared" / "corpus" / "train"


def message_sets(dev: Path, count: int) -> dict[str, list[bytes]]:
    rng = random.Random(13)

    def lines(name: str, min_len: int) -> list[bytes]:
        out = [ln for ln in (dev / name).read_bytes().split(b"\n") if len(ln) >= min_len]
        return rng.sample(out, min(count, len(out)))

    return {
        "dialogue": lines("en-dialogue-sgd-dev.txt", 1),
        "web": lines("en-web-ewt-dev.txt", 1),
        "wiki": lines("en-wikipedia-2015-AC-wiki_00-01.txt", 200),
    }


def zstd_codec(train: Path):
    try:
        import zstandard
    except ImportError:
        return None
    rng = random.Random(5)
    samples = []
    for p in sorted(train.glob("*.txt")):
        lines = [ln for ln in p.read_bytes().split(b"\n") if ln]
        samples += rng.sample(lines, min(2000, len(lines)))
    dictionary = zstandard.train_dictionary(112640, samples)
    c = zstandard.ZstdCompressor(level=19, dict_data=dictionary)
    d = zstandard.ZstdDecompressor(dict_data=dictionary)
    return c.compress, d.decompress


def best_time(fn, items, runs: int) -> float:
    """The fastest of `runs` passes over items, in seconds of process CPU time."""
    return best_pass(fn, items, runs, clock=time.process_time)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--corpus", type=Path, default=DEV)
    ap.add_argument("--train", type=Path, default=TRAIN)
    args = ap.parse_args()

    classic = tessik.Codec()
    context = tessik.Codec(method="context")
    codecs = {
        "classic": (classic.compress, classic.decompress_bytes),
        "context": (context.compress, context.decompress_bytes),
        "zlib -9": (lambda b: zlib.compress(b, 9), zlib.decompress),
    }
    z = zstd_codec(args.train)
    if z:
        codecs["zstd -19 dict"] = z

    print(f"context fingerprint {context.fingerprint}, tables {len(context.context_tables()):,} bytes")
    print("\n## Short messages, each compressed alone\n")
    print("| set | messages | mean bytes | codec | bpc | vs classic | compress us/call | decompress us/call |")
    print("|---|---:|---:|---|---:|---:|---:|---:|")
    for name, msgs in message_sets(args.corpus, args.messages).items():
        chars = sum(len(m.decode("utf-8", "replace")) for m in msgs)
        mean = sum(map(len, msgs)) / len(msgs)
        sizes = {}
        for cname, (comp, decomp) in codecs.items():
            packed = [comp(m) for m in msgs]
            assert all(decomp(p) == m for p, m in zip(packed, msgs)), (name, cname)
            sizes[cname] = sum(map(len, packed))
            tc = best_time(comp, msgs, args.runs) / len(msgs) * 1e6
            td = best_time(decomp, packed, args.runs) / len(msgs) * 1e6
            ratio = sizes[cname] / sizes["classic"]
            print(f"| {name} | {len(msgs)} | {mean:.0f} | {cname} | {sizes[cname] * 8 / chars:.3f} | "
                  f"{ratio:.3f} | {tc:.1f} | {td:.1f} |")

    print("\n## Whole documents\n")
    print("| file | bytes | codec | bpc | compress MB/s | decompress MB/s |")
    print("|---|---:|---|---:|---:|---:|")
    doc_codecs = {
        "classic": (lambda b: classic.compress(b, level=1), classic.decompress_bytes),
        "context": (context.compress, context.decompress_bytes),
        "bzip2 -9": (lambda b: bz2.compress(b, 9), bz2.decompress),
    }
    totals = {c: [0, 0.0, 0.0] for c in doc_codecs}
    total_bytes = total_chars = 0
    for path in sorted(args.corpus.glob("*.txt")):
        data = path.read_bytes()
        chars = len(data.decode("utf-8", "replace"))
        total_bytes += len(data)
        total_chars += chars
        for cname, (comp, decomp) in doc_codecs.items():
            packed = comp(data)
            assert decomp(packed) == data, (path.name, cname)
            tc = best_time(comp, [data], args.runs)
            td = best_time(decomp, [packed], args.runs)
            totals[cname][0] += len(packed)
            totals[cname][1] += tc
            totals[cname][2] += td
            print(f"| {path.name} | {len(data)} | {cname} | {len(packed) * 8 / chars:.3f} | "
                  f"{len(data) / tc / 1e6:.2f} | {len(data) / td / 1e6:.2f} |")
    print("\n| all files | codec | bpc | size vs classic | compress MB/s | decompress MB/s |")
    print("|---|---|---:|---:|---:|---:|")
    for cname, (size, tc, td) in totals.items():
        print(f"| {total_bytes} | {cname} | {size * 8 / total_chars:.3f} | {size / totals['classic'][0]:.3f} | "
              f"{total_bytes / tc / 1e6:.2f} | {total_bytes / td / 1e6:.2f} |")
    b = totals["bzip2 -9"]
    c = totals["context"]
    print(f"\ncontext speed vs bzip2 -9: compress {b[1] / c[1]:.2f}x, decompress {b[2] / c[2]:.2f}x")


if __name__ == "__main__":
    main()
