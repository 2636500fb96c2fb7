"""Compression levels: every level's bytes decompress with the one decompress
function, level 1 is exactly compress, and a level's bytes depend on nothing
but the text and the level."""

import hashlib
from concurrent.futures import ThreadPoolExecutor

import pytest
from hypothesis import given, settings, strategies as st

import tessik

from conftest import DEV_DIR
from test_stable_output import DEV_DIGESTS, synthetic_text

LEVELS = range(1, 10)
HIGHER_LEVELS = range(2, 10)

# A codec of the built-in assets of its own, which no other test can change.
CODEC = tessik.Codec()


def compress_at(text, level):
    return CODEC.compress(text, level=level)


def assert_level_round_trip(text, level):
    packed = compress_at(text, level)
    restored = CODEC.decompress(packed)
    if restored != text:
        at = next((i for i, (a, b) in enumerate(zip(restored, text)) if a != b), min(len(restored), len(text)))
        pytest.fail(f"level {level}: round trip differs at char {at} of {len(text)}: "
                    f"expected {text[max(0, at - 40):at + 40]!r}, got {restored[max(0, at - 40):at + 40]!r}")
    return packed


# ---------------------------------------------------------------- real text

def test_dev_file_every_level(dev_file):
    text = dev_file.read_bytes().decode("utf-8")
    sizes = {level: len(assert_level_round_trip(text, level)) for level in LEVELS}
    # The parse must actually differ from level 1, or the round trips above
    # prove nothing about the levels; and on real text it must pay off.
    assert sizes[9] < sizes[1], sizes
    assert sizes[6] < sizes[1], sizes


@pytest.mark.parametrize("name", sorted(DEV_DIGESTS))
def test_level_1_is_the_pinned_bytes(name):
    path = DEV_DIR / name
    if not path.is_file():
        pytest.skip(f"{path} not found")
    packed = compress_at(path.read_bytes().decode("utf-8"), 1)
    assert (hashlib.sha256(packed).hexdigest(), len(packed)) == DEV_DIGESTS[name]


# ---------------------------------------------------------------- generated text

# Few distinct words, so that repeats of every length occur, including runs
# longer than any level's "take at once" length and runs across the planning
# windows.
WORDS = ["the", "The", "of", "and", "cat", "sat", "x_1", "2024", "caf\u00e9", "qzxv", "McDonald", "iPhone", ",", "."]
SEPARATORS = [" ", "", "\n", "  ", "\t", ", ", "\r\n"]

token = st.tuples(st.sampled_from(WORDS), st.sampled_from(SEPARATORS)).map("".join)
phrase = st.lists(token, min_size=1, max_size=40).map("".join)
repetitive_text = st.lists(
    st.one_of(phrase, st.tuples(phrase, st.integers(2, 30)).map(lambda p: p[0] * p[1])), max_size=12
).map("".join)


@given(text=st.one_of(st.text(max_size=300), repetitive_text), level=st.sampled_from(HIGHER_LEVELS))
def test_generated_text_every_level(text, level):
    assert_level_round_trip(text, level)


@settings(max_examples=60)
@given(text=st.one_of(st.text(max_size=200), repetitive_text))
def test_level_1_is_compress(text):
    assert compress_at(text, 1) == CODEC.compress(text) == tessik.compress(text)


@pytest.mark.parametrize("text", [
    "",
    "   \n\t ",                       # leading whitespace only
    "a",
    "word " * 5000,                   # one token repeated far past every run limit
    "".join(f"w{i} " for i in range(3000)),  # nothing repeats
    synthetic_text(3, 20000),
    "\u00e9\u00e8 " * 50 + "\U0001F600" * 10,
])
@pytest.mark.parametrize("level", HIGHER_LEVELS)
def test_edge_texts(text, level):
    assert_level_round_trip(text, level)


def test_bytes_input_at_every_level():
    data = "na\u00efve caf\u00e9 ".encode("utf-8") * 40 + b"\xff\xfe tail"
    for level in HIGHER_LEVELS:
        assert CODEC.decompress_bytes(compress_at(data, level)) == data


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
