#!/usr/bin/env python3
"""Build priming statistics for the context method's layout (assets/*_tables.bin.xz).

Counts word contexts, casing and spacing over the training corpus with the
built-in word list (the engine's own counting), prunes them and writes the
serialized tables xz-compressed. The build embeds them decompressed. Only ever
count the training corpus: the dev set is what settings are chosen on.

Presets (pruning options given beside one override its values):
  context  assets/context_tables.bin.xz, the context method's tables (the
           engine's defaults, the same as Codec(method="context").train)
  word     assets/word_tables.bin.xz, bigger tables for the word method

usage: build_context_tables.py [--preset NAME] [--corpus DIR] [--out PATH] [pruning options]
"""
from __future__ import annotations

import argparse
import lzma
import os
import pathlib
import sys
import time

import tessik
from tessik import tessik as engine

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The corpus lies in shared/ beside the repository; TESSIK_CORPUS names
# another place for it (as for the tests).
TRAIN = pathlib.Path(os.environ.get("TESSIK_CORPUS") or ROOT.parent / "shared" / "corpus") / "train"

# The pruning knobs, as keyword arguments of the engine's counting.
KNOBS = ("min_count_order1", "min_count_order2", "max_successors", "extra_min_count", "max_extra_keys",
         "word_min_count")

PRESETS: dict[str, tuple[str, dict[str, int]]] = {
    # The engine's defaults: successors seen at least 10 (order 1) and 20
    # (order 2) times, at most 256 a context, 4,000 extra keys seen 30 times.
    "context": ("context_tables.bin.xz", {}),
    # The point chosen from bench/priming_curve.py (see assets/README.md).
    "word": ("word_tables.bin.xz", {"min_count_order1": 2, "min_count_order2": 5, "max_successors": 512,
                                    "extra_min_count": 3, "max_extra_keys": 65536, "word_min_count": 5}),
}


def read_corpus(corpus_dir: pathlib.Path) -> tuple[bytes, int]:
    """The .txt files of corpus_dir joined at line boundaries (every line
    start counts as a text start), and how many files there were."""
    if corpus_dir.resolve().name == "dev":
        sys.exit("refusing to count the dev set")
    files = sorted(corpus_dir.glob("*.txt"))
    if not files:
        sys.exit(f"no .txt files in {corpus_dir}")
    parts = []
    for p in files:
        data = p.read_bytes()
        parts.append(data if data.endswith(b"\n") else data + b"\n")
    return b"".join(parts), len(files)


def count_tables(corpus: bytes, **pruning: int) -> bytes:
    """Serialized tables of corpus over the built-in word list."""
    return engine._count_context_tables(tessik.Codec(method="context"), corpus, **pruning)


def pack(tables: bytes) -> bytes:
    return lzma.compress(tables, preset=9 | lzma.PRESET_EXTREME)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="\n".join(__doc__.splitlines()[6:11]))
    parser.add_argument("--preset", choices=sorted(PRESETS), default="context")
    parser.add_argument("--corpus", type=pathlib.Path, default=TRAIN)
    parser.add_argument("--out", type=pathlib.Path, help="default: assets/ and the preset's file name")
    for knob in KNOBS:
        parser.add_argument("--" + knob.replace("_", "-"), type=int, metavar="N",
                            help="default: the preset's value, else the engine's")
    args = parser.parse_args()
    name, preset = PRESETS[args.preset]
    pruning = dict(preset)
    pruning.update({k: getattr(args, k) for k in KNOBS if getattr(args, k) is not None})
    out = args.out or ROOT / "assets" / name
    corpus, files = read_corpus(args.corpus)
    started = time.perf_counter()
    tables = count_tables(corpus, **pruning)
    packed = pack(tables)
    out.write_bytes(packed)
    shown = " ".join(f"--{k.replace('_', '-')} {v}" for k, v in sorted(pruning.items())) or "engine defaults"
    print(f"{files} files, {len(corpus):,} bytes counted in {time.perf_counter() - started:.1f} s ({shown}); "
          f"tables {len(tables):,} bytes, {len(packed):,} bytes xz -> {out}")


if __name__ == "__main__":
    main()
