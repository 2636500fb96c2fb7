#!/usr/bin/env python3
"""The context method's speed against the size of one call.

    python bench/context_scaling.py [SIZE_MB ...] [--real] [--train DIR] [--runs N]

Compresses and decompresses texts of the given sizes (default 4 16) in one
`Codec(method="context")` call each and prints MB/s both ways (process CPU
time, best of --runs), so that a cost growing faster than the text shows as
falling MB/s. Every round trip is checked.

The texts come from `large_text`, a seeded generator with no files behind it:
paragraphs of words drawn by a Zipf law from the built-in word list and from
150,000 made-up words, mixed with sentences repeated from earlier ones. The
distinct words pass 60,000 at about 13 MB, as in a large shuffled corpus;
20 MB hold about 75,000, 64 MB 132,000, 200 MB 188,000. `--real` also times paragraphs of the training corpus
(--train, default ../shared/corpus/train), shuffled and repeated up to each
size, when that folder is present.
"""

from __future__ import annotations

import argparse
import itertools
import random
import sys
import time
from pathlib import Path

import tessik

REPO = Path(__file__).resolve().parents[1]
WORDLIST = REPO / "assets" / "wordlist.txt"
TRAIN = REPO.parent / "shared" / "corpus" / "train"

MADE_UP_WORDS = 150_000
_CONSONANTS = "bcdfghjklmnpqrstvwxz"
_VOWELS = "eouy"
_ENDS = ["!", "?"] + ["."] * 14
_MARKS = [","] * 6 + [";", ":", " -"]


def _whole_word(w: str, vocab: set[str]) -> bool:
    # The tokenizer splits a word outside the vocabulary at the entries of
    # 3 bytes or more it holds and at the one-byte entries ("a", "i", which
    # the made-up words never hold): a word without such entries stays one
    # token, so every made-up word is a distinct symbol.
    return not any(w[i:j] in vocab for i in range(len(w) - 2) for j in range(i + 3, len(w) + 1))


def _vocabulary(rng: random.Random) -> list[str]:
    words = list(dict.fromkeys(WORDLIST.read_text(encoding="utf-8").split()))
    entries = set(WORDLIST.read_text(encoding="utf-8").splitlines())
    seen = set(words)
    made_up: list[str] = []
    while len(made_up) < MADE_UP_WORDS:
        n = 4 + int(rng.random() * 5)
        w = "".join(
            _CONSONANTS[int(rng.random() * len(_CONSONANTS))] if (k % 2 == 0) != (rng.random() < 0.2)
            else _VOWELS[int(rng.random() * len(_VOWELS))]
            for k in range(n)
        )
        if w not in seen:
            seen.add(w)
            if _whole_word(w, entries):
                made_up.append(w)
    # Real words keep their frequency order ahead; the made-up ones are
    # mixed into the tail, so new words keep arriving as the text grows.
    head, tail = words[:5000], words[5000:] + made_up
    rng.shuffle(tail)
    return head + tail


def large_text(size: int, seed: int = 1) -> str:
    """An ASCII text of exactly `size` bytes, the same for the same seed."""
    rng = random.Random(seed)
    vocab = _vocabulary(rng)
    cum = list(itertools.accumulate((i + 2) ** -1.35 for i in range(len(vocab))))
    sentences: list[str] = []
    out: list[str] = []
    length = 0
    while length < size:
        paragraph = []
        for _ in range(1 + int(rng.random() * 8)):
            if sentences and rng.random() < 0.15:
                s = sentences[int(rng.random() ** 2 * len(sentences))]
            else:
                n = 4 + int(rng.random() * 22)
                words = rng.choices(vocab, cum_weights=cum, k=n)
                for k in range(1, n - 1):
                    if rng.random() < 0.08:
                        words[k] += _MARKS[int(rng.random() * len(_MARKS))]
                s = " ".join(words)
                s = s[0].upper() + s[1:] + _ENDS[int(rng.random() * len(_ENDS))]
                if len(sentences) < 20000:
                    sentences.append(s)
                else:
                    sentences[int(rng.random() * len(sentences))] = s
            paragraph.append(s)
        text = " ".join(paragraph) + "\n\n"
        out.append(text)
        length += len(text)
    return "".join(out)[:size]


def real_text(size: int, train: Path = TRAIN, seed: int = 1) -> str | None:
    """Paragraphs of the training corpus, shuffled, repeated up to `size` bytes."""
    files = sorted(train.glob("*.txt")) if train.is_dir() else []
    if not files:
        return None
    paragraphs = [p for f in files for p in f.read_text(encoding="utf-8").split("\n\n") if p.strip()]
    rng = random.Random(seed)
    out: list[str] = []
    length = 0
    while length < size:
        rng.shuffle(paragraphs)
        for p in paragraphs:
            out.append(p + "\n\n")
            length += len(p.encode("utf-8")) + 2
            if length >= size:
                break
    return "".join(out)


def best_cpu(fn, runs: int):
    best, result = float("inf"), None
    for _ in range(runs):
        t = time.process_time()
        result = fn()
        best = min(best, time.process_time() - t)
    return best, result


def measure(name: str, text: str, runs: int) -> None:
    codec = tessik.Codec(method="context")
    data = text.encode("utf-8")
    mb = len(data) / 1e6
    c_time, packed = best_cpu(lambda: codec.compress(data), runs)
    d_time, back = best_cpu(lambda: codec.decompress_bytes(packed), runs)
    if back != data:
        sys.exit(f"{name} {mb:.0f} MB: round trip failed")
    print(f"{name:10} {mb:8.1f} {len(packed) * 8 / len(data):7.3f} {c_time:9.2f} {mb / c_time:9.2f} "
          f"{d_time:9.2f} {mb / d_time:9.2f}", flush=True)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sizes", nargs="*", type=float, default=[4, 16], help="sizes in MB (10^6 bytes)")
    ap.add_argument("--real", action="store_true", help="also shuffled paragraphs of the training corpus")
    ap.add_argument("--train", type=Path, default=TRAIN, help="folder of the training corpus (for --real)")
    ap.add_argument("--runs", type=int, default=1)
    args = ap.parse_args()
    print(f"{'text':10} {'MB':>8} {'bits/B':>7} {'comp s':>9} {'comp MB/s':>9} {'dec s':>9} {'dec MB/s':>9}")
    for size in args.sizes:
        n = int(size * 1e6)
        measure("generated", large_text(n), args.runs)
        if args.real:
            text = real_text(n, args.train)
            if text is None:
                print(f"real: no text files in {args.train}, skipped")
            else:
                measure("real", text, args.runs)


if __name__ == "__main__":
    main()
