#!/usr/bin/env python3
"""Build assets/mix_primer.txt.xz: the text the mix method reads before a short text.

The mix method starts every text of at most MIX_PRIME_LIMIT bytes from the
statistics its model gathers while reading this primer, so short texts do not
start from nothing. The primer is cut from the training corpus only: whole
lines of dialogue turns, web text and Wikipedia paragraphs, taken from the
start of each file in turn (so that every kind is present at the end of the
primer too, where the model's memory is freshest), up to the byte budget.

usage: build_mix_primer.py [--train DIR] [--bytes N] [--out assets/mix_primer.txt.xz]
"""
import argparse
import lzma
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
SOURCES = ("en-wikipedia-2015-AB-wiki_00.txt", "en-web-ewt-train.txt", "en-dialogue-sgd-train-part1.txt")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--train", type=Path, default=REPO.parent / "shared" / "corpus" / "train")
    ap.add_argument("--bytes", type=int, default=300_000)
    ap.add_argument("--rounds", type=int, default=6, help="how many times the sources take turns")
    ap.add_argument("--out", type=Path, default=REPO / "assets" / "mix_primer.txt.xz")
    args = ap.parse_args()
    lines = {name: (args.train / name).read_bytes().split(b"\n") for name in SOURCES}
    cursor = {name: 0 for name in SOURCES}
    share = args.bytes // (len(SOURCES) * args.rounds)
    out = bytearray()
    for _ in range(args.rounds):
        for name in SOURCES:
            taken = 0
            while taken < share and cursor[name] < len(lines[name]):
                line = lines[name][cursor[name]] + b"\n"
                cursor[name] += 1
                out += line
                taken += len(line)
    args.out.write_bytes(lzma.compress(bytes(out), preset=9 | lzma.PRESET_EXTREME))
    print(f"{args.out}: {len(out):,} bytes of primer, {args.out.stat().st_size:,} stored")


if __name__ == "__main__":
    main()
