"""Which codec method a container block is coded with when the user names none.

The mix method is the smallest on almost every kind of text, but it codes about
1 MB/s where the context and word methods code 10-20; on English prose
mix is within 10 % of the word method (either way round), on other scripts,
logs, tables and records it is 0.38-0.72x the word method's size. So the
question for a block is how much smaller mix would make it, and whether that
is worth ten times the time.

Coding samples of the block does not answer it cheaply: mix starts from
nothing and the word-based methods from statistics counted on a training corpus, so
on a few kilobytes mix looks worse than it ends up on the whole block, by
amounts that differ from text to text. Coding 3 x 4 KB of each piece named the
smaller of mix and the word method on 185 of 253 pieces of 16 KB and more, for
37 % of the word method's time on the whole piece (bench/choose.py --fit).

What does predict it is what the bytes are made of: the word-based methods code
lowercase words between spaces well and everything else (bytes of other
scripts, digits, punctuation, capitals) poorly, and mix gains with length. The
estimate below is a linear model of ln(mix bytes / word method bytes) in the
shares of those byte classes and the length, fitted by least squares on 373
pieces (1 KB to 4 MiB) of the corpus's development, kinds and training texts
(``python bench/choose.py --fit`` refits it and prints the weights). Its mean
error is about 8 % of the ratio; it names the smaller method on 223 of the 253
pieces, and where it is wrong the two are close (its picks are 1.008x the
smaller method's bytes). It costs under 1 % of the word method's time on
blocks of 16 KiB and more.

Mix is taken when the estimate is below a threshold that rises with the level
(THRESHOLDS): at the default level 5 mix must be estimated at most 0.88x the
word method's bytes. That keeps the English and Spanish prose of the dev files
(estimated 0.93-1.07x) off mix, and sends other scripts, logs, tables,
records, HTML, source code and man pages in German, French and Spanish
(estimated 0.49-0.87x) to mix: on each of the 14 kinds files the default
output is then smaller than the best of bz2, xz, zstd and brotli (0.56-0.98x).
Level 9 takes mix whenever it is estimated smaller at all; level 1 only when
it is estimated at most 0.70x.

What a block gets otherwise depends on the level too (word_methods): the
classic method at levels 1-2, the context method at 3-5, the word method from
6 up, 7 % smaller on the dev set than the context method but 1.6-1.7x its
compress and 1.9x its decompress time.
"""

from __future__ import annotations

import math

from .constants import DEFAULT_LEVEL, LEVELS

# Byte classes: l lowercase ASCII letter, U capital, D digit, H a byte of a
# multi-byte UTF-8 character (or any byte >= 0x80), S space or tab, N line end,
# P everything else (punctuation, symbols, control bytes).
_CLASS_OF = bytearray(b"P" * 256)
for _byte in range(ord("a"), ord("z") + 1):
    _CLASS_OF[_byte] = ord("l")
for _byte in range(ord("A"), ord("Z") + 1):
    _CLASS_OF[_byte] = ord("U")
for _byte in range(ord("0"), ord("9") + 1):
    _CLASS_OF[_byte] = ord("D")
for _byte in range(0x80, 0x100):
    _CLASS_OF[_byte] = ord("H")
_CLASS_OF[ord(" ")] = _CLASS_OF[ord("\t")] = ord("S")
_CLASS_OF[ord("\n")] = ord("N")
CLASS_TABLE = bytes(_CLASS_OF)
del _byte, _CLASS_OF

# Weights of the estimate of ln(mix bytes / word method bytes): a constant, ln of
# the block's length in bytes, ln(length / LONG_BLOCK) for blocks longer than
# that, and the share of each byte class (lowercase letters are the base class
# and carry no weight). From bench/choose.py --fit. Mix's gain grows fast with
# length up to a few hundred KB and slowly after: a single slope put 4 MiB of
# English novels at an estimated 0.79x the context method's bytes, truly 0.92x.
WEIGHTS = {"1": 1.101, "ln": -0.067, "big": 0.044, "H": -1.132, "D": -1.374, "P": -1.220,
           "S": -0.871, "N": 1.562, "U": -1.011}

# Blocks shorter than this are coded with the level's word-based method without
# estimating: the estimate was fitted on pieces from 1 KB up, on shorter texts
# the built-in statistics of those methods outweigh most of what mix learns, and the call
# itself would cost over a tenth of coding them.
MIN_ESTIMATED = 1024

# mix_threshold of each level from 1 to 9. At level 5 English and Spanish prose
# (estimated 0.93-1.07x) keeps a word method and man pages in German, French and
# Spanish (0.85-0.87x, truly 0.81-0.83x) go to mix; at levels 1-2 JSON, whose
# estimate errs most (0.76x, truly 0.96x), keeps the classic method; level 9
# takes mix whenever it is estimated smaller at all.
THRESHOLDS = (0.70, 0.74, 0.78, 0.83, 0.88, 0.91, 0.94, 0.97, 1.00)

# Where the slope of the length term changes (see WEIGHTS).
LONG_BLOCK = 256 * 1024

# How much of a block the byte shares are counted on: all of a block up to
# MIN_SAMPLE bytes, else a quarter of it, at most SAMPLE_BYTES, in SAMPLE_SLICES slices.
MIN_SAMPLE = 4096
SAMPLE_BYTES = 64 * 1024
SAMPLE_SLICES = 16


def byte_shares(block) -> dict[str, float]:
    """The share of each byte class in ``block`` (keys U, D, H, S, N, P; the rest is l).

    A block longer than 4 KiB is read in SAMPLE_SLICES slices spread evenly over
    it, a quarter of the block and at most SAMPLE_BYTES in all: each pass over
    the bytes runs at about 2.5 GB/s, seven passes over a whole block cost 5-8 %
    of the context method's time, and the shares of slices taken from all over
    the block differ from the whole block's far less than the estimate errs.
    """
    if len(block) > MIN_SAMPLE:
        width = min(len(block) // 4, SAMPLE_BYTES) // SAMPLE_SLICES
        step = len(block) // SAMPLE_SLICES
        view = memoryview(block).cast("B")
        block = b"".join(view[i * step: i * step + width] for i in range(SAMPLE_SLICES))
    elif not isinstance(block, (bytes, bytearray)):
        block = bytes(block)
    classes = block.translate(CLASS_TABLE)
    total = len(classes) or 1
    return {name: classes.count(code) / total for name, code in _CLASS_CODES}


_CLASS_CODES = tuple((name, ord(name)) for name in "UDHSNP")


def mix_ratio_estimate(block) -> float:
    """The estimated size of ``block`` coded with mix over its size coded with the word method."""
    shares = byte_shares(block)
    length = max(len(block), 1)
    x = (WEIGHTS["1"] + WEIGHTS["ln"] * math.log(length)
         + WEIGHTS["big"] * math.log(max(length, LONG_BLOCK) / LONG_BLOCK))
    for name, share in shares.items():
        x += WEIGHTS[name] * share
    return math.exp(x)


def mix_threshold(level: int) -> float:
    """The estimated mix-to-word-method size ratio below which a block is coded with mix."""
    if level not in LEVELS:
        raise ValueError(f"level must be from {LEVELS[0]} to {LEVELS[-1]}, not {level}")
    return THRESHOLDS[level - LEVELS[0]]


# The methods a block is coded with when mix is not worth it, the first on offer
# taken (word_methods). Levels below FAST_LEVELS_END ask for speed and keep the
# classic method (about 8x faster than the context method, 6 % larger). From
# WORD_FROM_LEVEL up the word method comes first: it is 5-12 % smaller than the
# context method on every kind of text measured, but takes 1.7x its compress
# and 1.9x its decompress time, so the levels between keep the context method.
FAST_LEVELS_END = 3
WORD_FROM_LEVEL = 6


def word_methods(level: int) -> tuple[str, ...]:
    """The methods other than mix a block may be coded with at ``level``, in order of preference."""
    if level < FAST_LEVELS_END:
        return ("classic",)
    if level < WORD_FROM_LEVEL:
        return ("context", "word", "classic")
    return ("word", "context", "classic")


def choose_method(block, codecs, level: int = DEFAULT_LEVEL) -> str:
    """The name of the method, among the keys of ``codecs``, to code ``block`` with.

    ``codecs`` maps method names to codecs of the same assets (a container has one
    per method); only its keys are read. ``level`` is the container's level (1-9):
    the higher, the smaller a gain mix needs to be chosen; it also orders the other
    methods (word_methods), an offered one taking the place of a missing one. The
    answer depends on the bytes and the level alone, so the same input always gets
    the same method.
    """
    threshold = mix_threshold(level)
    word = next((name for name in (*word_methods(level), "word", "context", "classic") if name in codecs), None)
    if word is None:
        if "mix" in codecs:
            return "mix"
        raise ValueError(f"no method to choose from in {sorted(codecs)!r}")
    if "mix" not in codecs or len(block) < MIN_ESTIMATED:
        return word
    return "mix" if mix_ratio_estimate(block) < threshold else word
