"""The mix method: round trips, damaged streams, max_length, the container and the command line."""

import pickle
import random

import pytest
from hypothesis import given, strategies as st

import tessik
from conftest import DEV_DIR

MIX = tessik.Codec(method="mix")
KINDS_DIR = DEV_DIR.parent / "kinds"
KIND_FILES = sorted(p for p in KINDS_DIR.glob("kinds-*")) if KINDS_DIR.is_dir() else []
SAMPLE = "USER: I want to make a restaurant reservation for 2 people at half past 11.\nSYSTEM: Sure!"


# ---------------------------------------------------------------- round trips

@given(st.text(max_size=400))
def test_any_text_comes_back(text):
    assert MIX.decompress(MIX.compress(text)) == text


@given(st.binary(max_size=400))
def test_any_bytes_come_back(data):
    assert MIX.decompress_bytes(MIX.compress(data)) == data


@pytest.mark.parametrize("text", [
    "",
    "a",
    "\x00",
    "naïve café — Grüße, 東京は日本の首都です。Москва 🙂",
    "id,value,ts\n" + "".join(f"{i},{i * 3.25:.2f},2024-05-{i % 28 + 1:02d}\n" for i in range(3000)),
    '{"a": [1, 2, 3], "b": {"c": null}}\n' * 500,
    "x" * 200_000,
], ids=["empty", "one byte", "nul", "scripts", "table", "json lines", "long run"])
def test_edge_texts(text):
    packed = MIX.compress(text)
    assert MIX.decompress(packed) == text
    assert MIX.compress(text) == packed
    assert len(packed) <= len(text.encode()) // 4 + 8 or len(text) < 200


@pytest.mark.parametrize("path", KIND_FILES or [None], ids=lambda p: p.name if p else "no-corpus")
def test_kinds_files_round_trip(path):
    if path is None:
        pytest.skip(f"corpus not found at {KINDS_DIR}")
    data = path.read_bytes()[:200_000]
    packed = MIX.compress(data)
    assert MIX.decompress_bytes(packed) == data
    assert len(packed) < len(data) // 2


def test_dev_file_round_trip(dev_file):
    data = dev_file.read_bytes()[:300_000]
    assert MIX.decompress_bytes(MIX.compress(data)) == data


def test_much_smaller_than_context_on_logs_and_tables():
    # What the method is for: text below the vocabulary (numbers, dates, fields).
    text = "".join(f"2024-05-{i % 28 + 1:02d} 12:{i % 60:02d}:{i * 7 % 60:02d} host{i % 7} sshd[{4000 + i}]: "
                   f"accepted key for user{i % 13} from 10.0.{i % 5}.{i % 250} port {20000 + i * 37 % 9000}\n"
                   for i in range(4000))
    assert len(MIX.compress(text)) < 0.8 * len(tessik.Codec(method="context").compress(text))


# Stored files must keep decoding: these streams are pinned (digest and size).
PINNED = [
    ("sample", SAMPLE, "dc23782c73240f5d", 11),
    ("table", "".join(f"{i},{i * 3.25:.2f},2024-05-{i % 28 + 1:02d}\n" for i in range(3000)), "4ffe00dad42ec112", 1526),
    ("long run", "ab" * 40000, "1b129d744cef1969", 56),
    ("scripts", "naïve café — Grüße, 東京は日本の首都です。Москва 🙂\n" * 50, "2ef93ddf1c652693", 77),
]


@pytest.mark.parametrize("name, text, digest, size", PINNED, ids=[p[0] for p in PINNED])
def test_stored_bytes(name, text, digest, size):
    import hashlib
    packed = MIX.compress(text)
    assert (hashlib.sha256(packed).hexdigest()[:16], len(packed)) == (digest, size)
    assert MIX.decompress(packed) == text


# ---------------------------------------------------------------- damaged streams

def decode_or_refuse(data, limit):
    """Decompress damaged data: a ValueError or at most `limit` bytes, never anything else."""
    try:
        out = MIX.decompress_bytes(data, max_length=limit)
    except ValueError:
        return None
    assert len(out) <= limit
    return out


def test_truncated_and_appended_streams():
    text = (SAMPLE + "\n") * 20
    packed = MIX.compress(text)
    outcomes = [decode_or_refuse(packed[:cut], 10 * len(text)) for cut in range(1, len(packed))]
    assert text.encode() not in outcomes
    assert outcomes.count(None) >= 0.9 * len(outcomes)
    for extra in (b"\x00", b"\x01", b"junk" * 2, random.Random(3).randbytes(40)):
        assert decode_or_refuse(packed + extra, 10 * len(text)) is None


def test_flipped_bytes_and_random_streams():
    rng = random.Random(11)
    packed = MIX.compress(SAMPLE)
    for pos in range(len(packed)):
        for bit in (1, 0x80, rng.randrange(1, 256)):
            damaged = bytearray(packed)
            damaged[pos] ^= bit
            assert decode_or_refuse(bytes(damaged), 4 * len(SAMPLE)) != SAMPLE.encode()
    for size in list(range(1, 30)) * 20 + [200, 5000] * 5:
        decode_or_refuse(rng.randbytes(size), 1 << 16)


def test_max_length_is_a_hard_limit():
    text = SAMPLE * 30
    packed = MIX.compress(text)
    size = len(text.encode())
    assert MIX.decompress(packed, max_length=size) == text
    for limit in (0, 1, size - 1):
        with pytest.raises(ValueError, match="max_length"):
            MIX.decompress(packed, max_length=limit)


def test_other_methods_streams_never_crash():
    for other in (tessik.Codec(), tessik.Codec(method="context")):
        for text in (SAMPLE, "a b c d " * 50):
            decode_or_refuse(other.compress(text), 100_000)
            try:
                other.decompress_bytes(MIX.compress(text), max_length=100_000)
            except ValueError:
                pass


# ---------------------------------------------------------------- training

LOG_CORPUS = "".join(f"2024-03-{d:02d} 12:{m:02d}:07 web{m % 3} nginx[{900 + d}]: GET /api/v{d % 2}/items/{m} 200\n"
                     for d in range(1, 29) for m in range(60))


@pytest.fixture(scope="module")
def trained():
    return MIX.train(LOG_CORPUS)


def test_short_texts_start_from_the_built_in_primer():
    sentence = "I would like to book a table for two people at half past seven tonight, please."
    packed = MIX.compress(sentence)
    assert MIX.decompress(packed) == sentence
    assert len(packed) * 2 < len(sentence)
    # The primer is an asset: the fingerprint of every mix codec covers it.
    assert MIX.fingerprint == tessik.Codec(method="context").with_method("mix").fingerprint


def test_train_primes_short_texts(trained):
    line = "2024-04-02 12:13:07 web1 nginx[902]: GET /api/v0/items/13 200\n"
    assert trained.method == "mix" and trained.fingerprint != MIX.fingerprint
    packed = trained.compress(line)
    assert trained.decompress(packed) == line
    assert len(packed) * 2 < len(MIX.compress(line))
    # Priming is part of the codec: an untrained one refuses the stream, a
    # codec trained on other text does not decode it to the same text.
    with pytest.raises(ValueError, match="trained codec"):
        MIX.decompress(packed)
    other = MIX.train("entirely different words for another primer\n" * 30)
    try:
        assert other.decompress(packed, max_length=1000) != line
    except ValueError:
        pass
    assert trained.decompress(MIX.compress(line)) == line


@given(st.text(max_size=300))
def test_trained_codec_round_trips(trained, text):
    assert trained.decompress(trained.compress(text)) == text


def test_trained_codec_pickles_and_keeps_its_files(trained, tmp_path):
    copy = pickle.loads(pickle.dumps(trained))
    assert copy.fingerprint == trained.fingerprint
    text = LOG_CORPUS[:5000]
    assert copy.decompress(trained.compress(text)) == text
    from tessik import container
    packed = container.compress(text.encode(), codec=trained)
    assert container.decompress(packed, codec=copy) == text.encode()
    with pytest.raises(ValueError, match="other assets"):
        container.decompress(packed, codec=MIX)


# ---------------------------------------------------------------- the codec, the container, the CLI

def test_codec_names_and_pickles():
    assert MIX.method == "mix" and "method=mix" in repr(MIX)
    assert tessik.METHODS == ("classic", "context", "mix", "word")
    assert len({MIX.fingerprint, tessik.Codec().fingerprint, tessik.Codec(method="context").fingerprint}) == 3
    assert tessik.Codec().with_method("mix").fingerprint == MIX.fingerprint
    copy = pickle.loads(pickle.dumps(MIX))
    assert copy.method == "mix" and copy.fingerprint == MIX.fingerprint
    assert copy.decompress(MIX.compress(SAMPLE)) == SAMPLE


def test_container_records_method_2_and_any_reader_follows_it(tmp_path):
    from tessik import container
    text = (SAMPLE + "\n") * 300
    path = tmp_path / "mix.tsk"
    with tessik.open(path, "wt", method="mix", encoding="utf-8", newline="") as f:
        f.write(text)
    with open(path, "rb") as f:
        (stream,) = container.scan(f)
    assert {b.method for b in stream.blocks} == {2}
    for reader in (None, tessik.Codec(), tessik.Codec(method="context"), MIX):
        with tessik.open(path, "rt", codec=reader, encoding="utf-8", newline="") as f:
            assert f.read() == text


def test_container_catches_a_damaged_mix_block():
    from tessik import container
    data = (SAMPLE + "\n").encode() * 50
    packed = bytearray(container.compress(data, codec=MIX))
    packed[container.HEADER_SIZE + container.BLOCK_FRAME_SIZE + 5] ^= 0x10
    with pytest.raises(ValueError, match="damaged"):
        container.decompress(bytes(packed))


def test_cli_method_mix(tmp_path):
    from test_cli import run
    src = tmp_path / "msg.txt"
    src.write_text((SAMPLE + "\n") * 50, encoding="utf-8")
    out = tmp_path / "mix.tsk"
    proc = run("compress", src, "--method", "mix", "-o", out, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    back = tmp_path / "back.txt"
    proc = run("decompress", out, "-o", back, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert back.read_bytes() == src.read_bytes()
