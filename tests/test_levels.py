"""Compression levels: the higher levels pay on real text, level 1 is exactly
compress, and a level's bytes depend on nothing but the text and the level.
Round trips at every level are in test_roundtrip.py."""

from concurrent.futures import ThreadPoolExecutor

import pytest
from hypothesis import given, settings, strategies as st

import tessik

from test_roundtrip import assert_same, long_runs
from test_stable_output import synthetic_text

LEVELS = tessik.LEVELS
HIGHER_LEVELS = LEVELS[1:]

# A codec of the built-in assets of its own, which no other test can change.
CODEC = tessik.Codec()


def compress_at(text, level):
    return CODEC.compress(text, level=level)


def assert_level_round_trip(text, level):
    packed = compress_at(text, level)
    assert_same(CODEC.decompress(packed), text, f"level {level}: ")
    return packed


# ---------------------------------------------------------------- real text

def test_real_text_every_level(real_texts):
    totals = dict.fromkeys(LEVELS, 0)
    for text in real_texts:
        sizes = {level: len(assert_level_round_trip(text, level)) for level in LEVELS}
        # The parse must actually differ from level 1, or the round trips
        # prove nothing about the levels.
        assert min(sizes[level] for level in HIGHER_LEVELS) < sizes[1], sizes
        totals = {level: totals[level] + sizes[level] for level in LEVELS}
    # On real text it must pay off, though not on every text at every level
    # (level 6 loses 13 bytes to level 1 on the German excerpt).
    assert totals[9] < totals[1] and totals[6] < totals[1], totals


# ---------------------------------------------------------------- generated text

@settings(max_examples=60)
@given(text=st.one_of(st.text(max_size=200), long_runs))
def test_level_1_is_compress(text):
    assert compress_at(text, 1) == CODEC.compress(text) == tessik.compress(text)


# ---------------------------------------------------------------- determinism

def test_same_text_and_level_give_the_same_bytes():
    texts = [synthetic_text(seed, 4000) for seed in (1, 2)]
    first = {(i, level): compress_at(t, level) for i, t in enumerate(texts) for level in LEVELS}
    # Again in another order, interleaving texts and levels: no call leaves
    # anything behind for the next.
    for level in reversed(LEVELS):
        for i in reversed(range(len(texts))):
            assert compress_at(texts[i], level) == first[(i, level)], (i, level)


def test_same_bytes_from_several_threads():
    texts = [synthetic_text(seed, 3000) for seed in (4, 5, 6)]
    jobs = [(t, level) for t in texts for level in (1, 5, 9)] * 3
    expected = [compress_at(t, level) for t, level in jobs]
    with ThreadPoolExecutor(max_workers=4) as pool:
        got = list(pool.map(lambda job: compress_at(*job), jobs))
    assert got == expected


# ---------------------------------------------------------------- arguments

@pytest.mark.parametrize("level", [0, 10, -1, 2**31])
def test_level_out_of_range(level):
    with pytest.raises(ValueError, match="level"):
        compress_at("some text", level)


@pytest.mark.parametrize("level", ["5", 5.0])
def test_level_of_another_type(level):
    with pytest.raises(TypeError):
        compress_at("some text", level)
