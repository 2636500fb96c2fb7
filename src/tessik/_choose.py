"""Which codec method a container block is coded with when the user names none.

The mix method is the smallest on almost every kind of text, but it codes about
1 MB/s where the context method codes about 10; on English prose the two are
within 10 % of each other (either way round), on other scripts, logs, tables
and records mix is 0.35-0.65x the context method's size. So the question for a
block is how much smaller mix would make it, and whether that is worth ten times
the time.

Coding samples of the block does not answer it for a tenth of the cost: mix
starts from nothing and the context method from statistics counted on a
training corpus, so on a few kilobytes mix looks 1.1-2x worse than it ends up
on the whole block, and the error differs from text to text (measured on
3 x 16 KB samples: Spanish prose looked as good for mix as JSON records, whose
whole-block gain is twice as large), while coding even those samples with mix
cost 10 % of compressing a 4 MiB block with the context method.

What does predict it is what the bytes are made of: the word methods code
lowercase words between spaces well and everything else (bytes of other
scripts, digits, punctuation, capitals) poorly, and mix gains with length. The
estimate below is a linear model of ln(mix bytes / context bytes) in the shares
of those byte classes and the length, fitted by least squares on 373 pieces
(1 KB to 4 MiB) of the corpus's development, kinds and training texts
(``python bench/choose.py --fit`` refits it and prints the weights). Its mean
error is about 10 % of the ratio; counted on at most 64 KiB of the block it
costs about 1 % of the context method's time on the same block.

Mix is taken when the estimate is below a threshold that rises with the level:
at the default level 5 mix must be estimated at most 0.80x the context method's
bytes, which keeps prose (estimated 0.91-1.1x) on the context method and sends
other scripts, logs, tables, records and source code (estimated 0.38-0.77x) to
mix. Level 9 takes mix whenever it is estimated smaller at all; level 1 only
when it is estimated at most 0.60x.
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

# Weights of the estimate of ln(mix bytes / context bytes): a constant, ln of
# the block's length in bytes, ln(length / LONG_BLOCK) for blocks longer than
# that, and the share of each byte class (lowercase letters are the base class
# and carry no weight). From bench/choose.py --fit. Mix's gain grows fast with
# length up to a few hundred KB and slowly after: a single slope put 4 MiB of
# English novels at an estimated 0.79x the context method's bytes, truly 0.92x.
WEIGHTS = {"1": 1.381, "ln": -0.101, "big": 0.083, "H": -1.310, "D": -1.476, "P": -1.318,
           "S": -0.550, "N": 0.434, "U": -0.536}

# Blocks shorter than this are coded with the word method without estimating:
# the estimate was fitted on pieces from 1 KB up, and on shorter texts the
# context method's built-in statistics outweigh anything mix learns.
MIN_ESTIMATED = 256

# Where the slope of the length term changes (see WEIGHTS).
LONG_BLOCK = 256 * 1024

# How much of a block the byte shares are counted on, and in how many slices.
SAMPLE_BYTES = 64 * 1024
SAMPLE_SLICES = 16


def byte_shares(block) -> dict[str, float]:
    """The share of each byte class in ``block`` (keys l, U, D, H, S, N, P).

    A block longer than SAMPLE_BYTES is read in SAMPLE_SLICES slices spread evenly
    over it: counting runs at about 500 MB/s, so the whole of a 4 MiB block would
    cost 5 % of the context method's time, and the shares of 64 KiB taken from
    all over the block differ from the whole block's by far less than the
    estimate's own error.
    """
    if len(block) > SAMPLE_BYTES:
        step = len(block) // SAMPLE_SLICES
        width = SAMPLE_BYTES // SAMPLE_SLICES
        view = memoryview(block).cast("B")
        block = b"".join(view[i * step: i * step + width] for i in range(SAMPLE_SLICES))
    elif not isinstance(block, (bytes, bytearray)):
        block = bytes(block)
    classes = block.translate(CLASS_TABLE)
    total = len(classes) or 1
    return {name: classes.count(name.encode()) / total for name in "lUDHSNP"}


def mix_ratio_estimate(block) -> float:
    """The estimated size of ``block`` coded with mix over its size coded with the context method."""
    shares = byte_shares(block)
    length = max(len(block), 1)
    x = (WEIGHTS["1"] + WEIGHTS["ln"] * math.log(length)
         + WEIGHTS["big"] * math.log(max(length, LONG_BLOCK) / LONG_BLOCK))
    for name, share in shares.items():
        x += WEIGHTS.get(name, 0.0) * share
    return math.exp(x)


def mix_threshold(level: int) -> float:
    """The estimated mix-to-context size ratio below which a block is coded with mix."""
    if level not in LEVELS:
        raise ValueError(f"level must be from {LEVELS[0]} to {LEVELS[-1]}, not {level}")
    return 0.55 + 0.05 * level


def choose_method(block, codecs, level: int = DEFAULT_LEVEL) -> str:
    """The name of the method, among the keys of ``codecs``, to code ``block`` with.

    ``codecs`` maps method names to codecs of the same assets (a container has one
    per method); only its keys are read. ``level`` is the container's level (1-9):
    the higher, the smaller a gain mix needs to be chosen. The answer depends on
    the bytes and the level alone, so the same input always gets the same method.
    """
    threshold = mix_threshold(level)
    word = "context" if "context" in codecs else "classic" if "classic" in codecs else None
    if word is None:
        if "mix" in codecs:
            return "mix"
        raise ValueError(f"no method to choose from in {sorted(codecs)!r}")
    if "mix" not in codecs or len(block) < MIN_ESTIMATED:
        return word
    return "mix" if mix_ratio_estimate(block) < threshold else word
