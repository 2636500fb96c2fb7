#!/usr/bin/env python3
"""Build the context method's priming statistics (assets/context_tables.bin.xz).

Counts word contexts, casing and spacing over the training corpus with the
built-in word list (the engine's own counting, through Codec.train), prunes
them as the engine does and writes the serialized tables xz-compressed. The
build embeds them decompressed. Only ever count the training corpus: the dev
set is what settings are chosen on.

usage: build_context_tables.py [--corpus DIR] [--out PATH]
"""
import argparse
import lzma
import pathlib
import sys
import time

import tessik

ROOT = pathlib.Path(__file__).resolve().parents[2]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--corpus", default=str(ROOT.parent / "shared" / "corpus" / "train"))
    parser.add_argument("--out", default=str(ROOT / "assets" / "context_tables.bin.xz"))
    args = parser.parse_args()
    corpus_dir = pathlib.Path(args.corpus)
    if corpus_dir.name == "dev":
        sys.exit("refusing to count the dev set")
    files = sorted(p for p in corpus_dir.glob("*.txt"))
    if not files:
        sys.exit(f"no .txt files in {corpus_dir}")
    # Files are joined at line boundaries; every line start counts as a text start.
    parts = []
    for p in files:
        data = p.read_bytes()
        parts.append(data if data.endswith(b"\n") else data + b"\n")
    corpus = b"".join(parts)
    started = time.perf_counter()
    tables = tessik.Codec(method="context").train(corpus).context_tables()
    packed = lzma.compress(tables, preset=9 | lzma.PRESET_EXTREME)
    pathlib.Path(args.out).write_bytes(packed)
    print(f"{len(files)} files, {len(corpus):,} bytes counted in {time.perf_counter() - started:.1f} s; "
          f"tables {len(tables):,} bytes, {len(packed):,} bytes xz -> {args.out}")


if __name__ == "__main__":
    main()
