"""The word method: round trips, damaged streams, max_length, its tables, the container and the CLI."""

import hashlib
import pickle
import random

import pytest
from hypothesis import given, strategies as st

import tessik
from conftest import DEV_DIR
from test_context import EDGE_TEXTS, SAMPLE
from test_stable_output import synthetic_text

WORD = tessik.Codec(method="word")
CONTEXT = tessik.Codec(method="context")


def decode_or_refuse(data, limit):
    """Decompress damaged data: a ValueError or at most `limit` bytes, never anything else."""
    try:
        out = WORD.decompress_bytes(data, max_length=limit)
    except ValueError:
        return None
    assert len(out) <= limit
    return out


# ---------------------------------------------------------------- round trips

@given(st.text(max_size=400))
def test_any_text_comes_back(text):
    assert WORD.decompress(WORD.compress(text)) == text


@given(st.binary(max_size=400), st.sampled_from(["latin-1", "utf-8"]))
def test_any_bytes_come_back_as_text(data, encoding):
    # Bytes read as text the way a user would (undecodable bytes kept by surrogateescape).
    text = data.decode(encoding, "surrogateescape")
    raw = text.encode(encoding, "surrogateescape")
    assert WORD.decompress_bytes(WORD.compress(raw)) == raw
    assert WORD.decompress_bytes(WORD.compress(data)) == data


# Words made of a few letters repeat in many contexts: exclusion and the
# escape estimates are exercised at every order, in short and long texts.
@given(st.lists(st.sampled_from(["a", "b", "the", "cat", "The", "x1", "qzxv", ".", ",", "\n", " ", "  "]),
                max_size=600))
def test_texts_of_few_words_come_back(parts):
    text = " ".join(parts)
    assert WORD.decompress(WORD.compress(text)) == text


@pytest.mark.parametrize("text", EDGE_TEXTS.values(), ids=EDGE_TEXTS.keys())
def test_edge_texts(text):
    packed = WORD.compress(text)
    assert WORD.decompress(packed) == text
    assert WORD.compress(text) == packed


def test_large_contexts_with_many_successors():
    # Order-1 and order-0 contexts grow past their list form (the Fenwick
    # trees, the symbol indexes) and escapes exclude from them.
    rng = random.Random(7)
    words = [f"w{i}" for i in range(3000)] + ["the", "of", "and"] * 300
    text = " ".join(rng.choice(words) if k % 2 else "the" for k in range(120_000))
    packed = WORD.compress(text)
    assert WORD.decompress(packed) == text
    assert len(packed) < len(CONTEXT.compress(text))


def test_dev_file_round_trip(dev_file):
    data = dev_file.read_bytes()
    packed = WORD.compress(data)
    assert WORD.decompress_bytes(packed) == data
    assert len(packed) < len(CONTEXT.compress(data))


def test_dev_lines_each_alone():
    path = DEV_DIR / "en-dialogue-sgd-dev.txt"
    if not path.is_file():
        pytest.skip(f"corpus not found at {DEV_DIR}")
    lines = path.read_bytes().split(b"\n")[:300]
    word = [WORD.compress(ln) for ln in lines]
    assert [WORD.decompress_bytes(p) for p in word] == lines
    assert sum(map(len, word)) < sum(len(CONTEXT.compress(ln)) for ln in lines)


# Stored files must keep decoding: these streams are pinned (digest and size).
WRAPPED = "".join("It is a truth universally acknowledged, that a single man in possession of a good fortune, "
                  "must be in want of a wife. "[k % 60:] + "\n" for k in range(120))
PINNED = [
    ("sample", SAMPLE, "b848ac947c68b81f", 14),
    ("synthetic", synthetic_text(7, 3000), "101de3d221260302", 4336),
    ("wrapped prose", WRAPPED, "60f217fe45c18c02", 230),
    ("spelled and copied", "qzxvk wubbleplex Qzxvk, zorblat! " * 30 + "the end", "d5498804fdde47dc", 49),
]


@pytest.mark.parametrize("name, text, digest, size", PINNED, ids=[p[0] for p in PINNED])
def test_stored_bytes(name, text, digest, size):
    packed = WORD.compress(text)
    assert (hashlib.sha256(packed).hexdigest()[:16], len(packed)) == (digest, size)
    assert WORD.decompress(packed) == text


# ---------------------------------------------------------------- damaged streams

def test_truncated_streams():
    for text in (SAMPLE, EDGE_TEXTS["repeats (copies)"], EDGE_TEXTS["casings"]):
        packed = WORD.compress(text)
        refused = 0
        for cut in range(len(packed)):
            refused += decode_or_refuse(packed[:cut], 10 * len(text)) is None
        assert refused >= len(packed) - 8  # only the last few bytes can be lost unnoticed
    with pytest.raises(tessik.TruncatedDataError):
        tessik.decompress_tsk(tessik.compress_tsk(SAMPLE.encode() * 40, method="word")[:-3])


def test_flipped_appended_and_random_bytes():
    rng = random.Random(11)
    text = SAMPLE * 3
    packed = WORD.compress(text)
    for pos in range(len(packed)):
        for bit in (1, 0x80, rng.randrange(1, 256)):
            damaged = bytearray(packed)
            damaged[pos] ^= bit
            decode_or_refuse(bytes(damaged), 10 * len(text))
    for extra in (b"\x00" * 3, b"junk" * 2, rng.randbytes(40)):
        assert decode_or_refuse(packed + extra, 10 * len(text)) is None
    for size in list(range(1, 40)) * 30 + [200, 1000, 5000] * 5:
        decode_or_refuse(rng.randbytes(size), 1 << 16)
    with pytest.raises(tessik.CorruptDataError, match=r"\(word method\)"):
        WORD.decompress(packed + b"junk" * 2)


def test_max_length_is_a_hard_limit():
    text = SAMPLE * 30
    packed = WORD.compress(text)
    size = len(text.encode())
    assert WORD.decompress(packed, max_length=size) == text
    for limit in (0, 1, size // 2, size - 1):
        with pytest.raises(ValueError, match="max_length"):
            WORD.decompress(packed, max_length=limit)


def test_streams_of_other_methods_never_crash():
    for other in (tessik.Codec(), CONTEXT, tessik.Codec(method="mix")):
        for text in (SAMPLE, "a b c d " * 50):
            decode_or_refuse(other.compress(text), 100_000)
            try:
                other.decompress_bytes(WORD.compress(text), max_length=100_000)
            except ValueError:
                pass


# ---------------------------------------------------------------- the codec, its tables, training

def test_codec_is_named_and_fingerprinted_apart():
    assert WORD.method == "word" and "method=word" in repr(WORD)
    assert "word" in tessik.METHODS
    assert CONTEXT.with_method("word").fingerprint == WORD.fingerprint
    assert len({WORD.fingerprint, CONTEXT.fingerprint, tessik.Codec().fingerprint}) == 3
    assert WORD.context_tables().startswith(b"tessik context tables ")
    assert len(WORD.context_tables()) > 2 * len(CONTEXT.context_tables())
    with pytest.raises(ValueError, match="'word'"):
        tessik.Codec(method="words")


def test_train_primes_from_the_users_text():
    corpus = "".join(f"ticket {i}: the printer on floor {i % 4} jams again, zorblat says\n" for i in range(300))
    trained = WORD.train(corpus)
    line = "ticket 999: the printer on floor 2 jams again, zorblat says\n"
    packed = trained.compress(line)
    assert trained.decompress(packed) == line
    assert len(packed) < len(WORD.compress(line))
    copy = pickle.loads(pickle.dumps(trained))
    assert (copy.method, copy.fingerprint) == ("word", trained.fingerprint)
    assert copy.decompress(packed) == line


def test_container_and_cli(tmp_path):
    from tessik import container
    from test_cli import run
    text = (SAMPLE + "\n") * 100
    path = tmp_path / "w.tsk"
    with tessik.open(path, "wt", method="word", encoding="utf-8", newline="") as f:
        f.write(text)
    with open(path, "rb") as f:
        (stream,) = container.scan(f)
    assert {b.method for b in stream.blocks} == {3}
    for reader in (None, tessik.Codec(), CONTEXT):
        with tessik.open(path, "rt", codec=reader, encoding="utf-8", newline="") as f:
            assert f.read() == text
    src = tmp_path / "msg.txt"
    src.write_text(text, encoding="utf-8")
    out, back = tmp_path / "cli.tsk", tmp_path / "back.txt"
    assert run("compress", src, "--method", "word", "-o", out, cwd=tmp_path).returncode == 0
    assert run("decompress", out, "-o", back, cwd=tmp_path).returncode == 0
    assert back.read_bytes() == src.read_bytes()
