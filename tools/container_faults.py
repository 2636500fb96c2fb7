"""Damage .tsk containers at random and count how each damaged file is received.

    python tools/container_faults.py [--trials N] [--seed S] [FOLDER]

Containers are made from 200 KB pieces of each text file in FOLDER (default: the development
corpus, ../shared/corpus/dev) with 32 KiB blocks, so every file has several blocks. Each trial
applies one fault to one container: a single flipped bit, a truncation, or a cut (a random range
of bytes removed), then decompresses the result. A fault is "refused" when decompression raises
ValueError with one of the container's messages; "wrong" when it returns other bytes; "same" when
it returns the original bytes (the flip hit nothing that matters); anything else is a crash.
Finally every container is read with a codec of other assets, which must be refused naming both
fingerprints.
"""

from __future__ import annotations

import argparse
import io
import random
import sys
import tempfile
from collections import Counter
from pathlib import Path

import tessik
from tessik import container

DEV = Path(__file__).resolve().parent.parent.parent / "shared" / "corpus" / "dev"
PIECE = 200_000
BLOCK = 32 * 1024
MESSAGES = ("damaged .tsk data", "truncated .tsk data", "not a .tsk file",
            "a .tsk file made with other assets", "block ")


def damage(kind: str, packed: bytes, rng: random.Random) -> bytes:
    if kind == "bit flip":
        data = bytearray(packed)
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        return bytes(data)
    if kind == "truncation":
        return packed[: rng.randrange(1, len(packed))]
    start = rng.randrange(len(packed))
    end = rng.randrange(start + 1, min(len(packed), start + 4096) + 1)
    return packed[:start] + packed[end:]


def outcome(damaged: bytes, original: bytes) -> str:
    try:
        out = container.decompress(damaged)
    except ValueError as exc:
        return "refused" if str(exc).startswith(MESSAGES) else f"unclear message: {exc}"
    except Exception as exc:  # noqa: BLE001 (a crash is what this counts)
        return f"crash: {type(exc).__name__}"
    return "same" if out == original else "wrong"


def other_codec(texts) -> tessik.Codec:
    with tempfile.TemporaryDirectory() as tmp:
        state = Path(tmp) / "router.json"
        state.write_bytes(tessik.default_codec().train("".join(t.decode("utf-8", "replace")
                                                              for t in texts[:2])).router_state())
        return tessik.Codec(router_path=str(state))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", default=str(DEV))
    parser.add_argument("--trials", type=int, default=1000, help="trials per kind of fault")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args(argv)
    files = sorted(Path(args.folder).glob("*.txt"))
    if not files:
        print(f"no .txt files in {args.folder}", file=sys.stderr)
        return 1
    rng = random.Random(args.seed)
    texts = [f.read_bytes()[:PIECE] for f in files]
    packs = []
    for text in texts:
        comp = container.TessikCompressor(threads=1, block_size=BLOCK)
        packs.append(comp.compress(text) + comp.flush())
    blocks = sum(len(container.scan(io.BytesIO(p))[0].blocks) for p in packs)
    print(f"{len(packs)} containers, {sum(map(len, packs)):,} bytes, {blocks} blocks")
    results = {}
    for kind in ("bit flip", "truncation", "cut"):
        counts = Counter()
        for _ in range(args.trials):
            i = rng.randrange(len(packs))
            counts[outcome(damage(kind, packs[i], rng), texts[i])] += 1
        results[kind] = counts
    print(f"{'fault':<12} {'trials':>7} {'refused':>8} {'same':>6} {'wrong':>6} {'other':>6}")
    total = Counter()
    for kind, counts in results.items():
        other = sum(v for k, v in counts.items() if k not in ("refused", "same", "wrong"))
        print(f"{kind:<12} {sum(counts.values()):>7} {counts['refused']:>8} {counts['same']:>6} "
              f"{counts['wrong']:>6} {other:>6}")
        for k, v in counts.items():
            if k not in ("refused", "same", "wrong"):
                print(f"    {v} x {k}")
        total.update(counts)
    foreign = other_codec(texts)
    named = 0
    for packed in packs:
        try:
            container.decompress(packed, codec=foreign)
        except ValueError as exc:
            named += foreign.fingerprint in str(exc) and tessik.default_codec().fingerprint in str(exc)
    print(f"other assets: {named} of {len(packs)} refused naming both fingerprints")
    ok = total["refused"] == sum(total.values()) and named == len(packs)
    print("all refused" if ok else "NOT all refused")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
