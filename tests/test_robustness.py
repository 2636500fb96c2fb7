"""Damaged, forged and mismatched compressed data, and a text whose encoding
needs a coder start state other than 1.

Whatever bytes reach ``decompress``, the outcome is a str or a ValueError
(UnicodeDecodeError, a ValueError, when the restored bytes are not UTF-8):
never a crash, a hang, another exception type, or gigabytes of memory.
"""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tessik
from conftest import DATA_DIR

REPO_ROOT = Path(__file__).resolve().parent.parent
SAMPLE_DIR = REPO_ROOT / "bench" / "sample"

MIXED = ("\ufeff  Hello, World! The QUICK brown fox -- jumps over the Lazy Dog.\r\n"
         "\tÀ bientôt, señor. “Quotes” and 日本語; 3.14159 e-mail@example.org\n\n"
         "the cat sat on the mat. The Cat Sat On The Mat! Zyxwvuts qwrtplkjhgf\n") * 2
SAMPLE_TEXTS = {"mixed": MIXED}
SAMPLE_TEXTS.update((p.stem.split("-")[0], p.read_text(encoding="utf-8")) for p in sorted(SAMPLE_DIR.glob("*.txt")))

# Set by tests/run_sanitized.sh: address-space limits do not work under
# AddressSanitizer, which reserves terabytes of virtual memory up front.
SANITIZED = os.environ.get("TESSIK_SANITIZED") == "1"


def varint(n):
    out = bytearray()
    while n > 0x7F:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def read_varint(data, i):
    val = shift = 0
    while True:
        b = data[i]
        i += 1
        val |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return val, i


def outcome(data):
    """The decoded str, or the ValueError raised; anything else propagates."""
    try:
        return tessik.decompress(data)
    except ValueError as e:
        return e


@pytest.fixture(scope="module")
def samples():
    tessik.init()
    return {name: (text, tessik.compress(text)) for name, text in SAMPLE_TEXTS.items()}


# ------------------------------------------------------------ damaged streams

@pytest.mark.parametrize("name", SAMPLE_TEXTS)
def test_every_truncation_is_refused_or_gives_other_text(samples, name):
    text, packed = samples[name]
    results = [outcome(packed[:n]) for n in range(1, len(packed))]
    assert all(isinstance(r, (str, ValueError)) and r != text for r in results)
    # No checksum: a cut stream can still end in a valid coder state, but
    # nearly all are refused (a run out of bytes cannot spin on to the count).
    refused = sum(isinstance(r, ValueError) for r in results)
    assert refused >= 0.9 * len(results), f"{refused} of {len(results)} refused"


@pytest.mark.parametrize("name", SAMPLE_TEXTS)
def test_one_changed_byte_anywhere_is_refused_or_gives_a_str(samples, name):
    text, packed = samples[name]
    results = []
    for pos in range(len(packed)):
        for mask in (1 << (pos % 8), 0xFF):
            damaged = bytearray(packed)
            damaged[pos] ^= mask
            results.append(outcome(bytes(damaged)))
    assert all(isinstance(r, (str, ValueError)) for r in results)
    refused = sum(isinstance(r, ValueError) for r in results)
    assert refused >= 2 * len(results) // 3, f"{refused} of {len(results)} refused"


def test_corrupt_data_error_message_and_type(samples):
    _, packed = samples["mixed"]
    with pytest.raises(ValueError, match="^corrupt tessik data, or data compressed with other assets"):
        tessik.decompress(packed + b"\x00\x00\x00\x00")  # bytes left over
    with pytest.raises(ValueError, match="^corrupt tessik data"):
        tessik.decompress(packed[:-4])
    # Well-formed data whose text is not UTF-8: UnicodeDecodeError, itself a ValueError.
    with pytest.raises(UnicodeDecodeError):
        tessik.decompress(tessik.compress(b"caf\xe9 au lait"))


# ------------------------------------------------------------ forged headers

FORGED = {
    # token count 2^32 - 1, which a signed 32-bit reading would take for -1
    "count 2^32-1": varint(2**32 - 1) + varint(0) + b"\x01\x01",
    "count 2^64-1": varint(2**64 - 1) + varint(0) + b"\x01\x01",
    "count varint of 20 bytes": b"\xff" * 20,
    # the largest count the format allows, with nothing behind it
    "count 2^31-1, empty payload": varint(2**31 - 1) + varint(0),
    "count 2^31-1, empty stream": varint(2**31 - 1) + varint(0) + b"\x01\x01",
    "count 2^31-1, zero state": varint(2**31 - 1) + varint(0) + b"\x01\x00",
    "count 2^31-1, small state": varint(2**31 - 1) + varint(0) + b"\x01\x05",
    "count 2^31-1, state 2^63-1": varint(2**31 - 1) + varint(0) + b"\x08\x7f" + b"\xff" * 7,
    "count 2^31-1, one zero word": varint(2**31 - 1) + varint(0) + b"\x01\x05" + bytes(4),
    "count 2^31-1, ones": varint(2**31 - 1) + varint(0) + b"\x08" + b"\xff" * 64,
    "leading length beyond data": varint(1) + varint(1000) + b"  ",
    "leading length 2^63": varint(1) + varint(2**63) + b" ",
    "leading length 2^64-1": varint(1) + varint(2**64 - 1),
    "coder state of 0 bytes": varint(1) + varint(0) + b"\x00\x01\x02\x03",
    "coder state of 9 bytes": varint(1) + varint(0) + b"\x09" + b"\x01" * 12,
    "coder state cut short": varint(1) + varint(0) + b"\x04\x01\x02",
    "no tokens, payload left over": varint(0) + varint(1) + b" " + b"\x01\x01\x05",
}


@pytest.mark.parametrize("data", FORGED.values(), ids=FORGED.keys())
def test_forged_header_fails_fast_with_value_error(data):
    with pytest.raises(ValueError, match="^corrupt tessik data"):
        tessik.decompress(data)


@pytest.mark.parametrize("data, expected", [
    (varint(0) + varint(0) + b"\x01\x01", ""),
    (varint(0) + varint(3) + b"  \n" + b"\x01\x01", "  \n"),
    (varint(0) + varint(2) + b"\t ", "\t "),  # no payload at all
])
def test_header_without_tokens(data, expected):
    assert tessik.decompress(data) == expected


# Decoding under a 1 GiB address-space limit in a child process, for data
# that might make the decoder allocate without bound.
LIMITED_CHILD = textwrap.dedent("""
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
    import tessik
    try:
        tessik.decompress(sys.stdin.buffer.read())
    except ValueError:
        sys.exit(0)
    except MemoryError:
        sys.exit(3)
    sys.exit(4)
""")
needs_address_limit = pytest.mark.skipif(SANITIZED, reason="address-space limit not usable under AddressSanitizer")


def refused_within_1gib(data):
    """Exit status of the child: 0 ValueError, 3 MemoryError, 4 returned a str."""
    proc = subprocess.run([sys.executable, "-c", LIMITED_CHILD], input=data, timeout=300,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return proc.returncode


@needs_address_limit
def test_whole_stream_with_forged_count(samples):
    _, packed = samples["mixed"]
    count, head_end = read_varint(packed, 0)
    for forged_count in (count + 1, count * 1000, 2**31 - 1):
        assert refused_within_1gib(varint(forged_count) + packed[head_end:]) == 0, forged_count


def spinning_cuts(packed, head_end, limit=3):
    """Cut points of a stream that, with a forged count of 20,000 tokens,
    decode to a str instead of being refused."""
    found = []
    for n in range(head_end + 2, len(packed)):
        if isinstance(outcome(varint(20000) + packed[head_end:n]), str):
            found.append(n)
            if len(found) == limit:
                break
    return found


# A stream cut short, with its count forged to 2^31 - 1, would keep decoding
# filler tokens from its last coder state once its bytes run out; the decoder
# refuses a run of records that leave the state unchanged there, so a few
# hundred bytes cannot become gigabytes of text before the end check.
@needs_address_limit
def test_cut_stream_with_forged_count_does_not_cost_gigabytes(samples):
    _, packed = samples["austen"] if "austen" in samples else samples["mixed"]
    _, head_end = read_varint(packed, 0)
    for n in spinning_cuts(packed, head_end):
        assert refused_within_1gib(varint(2**31 - 1) + packed[head_end:n]) == 0, f"cut at {n}"


# 100 MB of one repeated word packs into well under 1 MB; under an address
# limit far below what decoding it all would take with the interpreter and
# the codec, max_length refuses it as soon as the output passes the limit, not
# after allocating it all. Both methods. The classic stream takes half a
# second to make; the context method's, 12 s, is stored (tests/data/SOURCES.md).
BOMB_TEXT_WORDS = 20_000_000
BOMB_CHILD = textwrap.dedent("""
    import resource, sys
    import tessik
    codec = tessik.Codec(method=sys.argv[1])
    packed = sys.stdin.buffer.read()
    limit = int(sys.argv[2]) << 20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        codec.decompress_bytes(packed, max_length=1_000_000)
    except ValueError as exc:
        print(len(packed), exc)
        sys.exit(0)
    sys.exit(3)
""")


@pytest.fixture(scope="session")
def bomb_streams():
    return {"classic": tessik.Codec().compress("word " * BOMB_TEXT_WORDS),
            "context": (DATA_DIR / "bomb-context-word-x20m.bin").read_bytes()}


@needs_address_limit
@pytest.mark.parametrize("method, limit_mb", [("classic", 700), ("context", 900)])
def test_expanding_stream_is_refused_within_the_limit(bomb_streams, method, limit_mb):
    packed = bomb_streams[method]
    assert len(packed) < 1_000_000
    proc = subprocess.run([sys.executable, "-c", BOMB_CHILD, method, str(limit_mb)], input=packed,
                          capture_output=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    assert b"max_length" in proc.stdout


# ------------------------------------------------------------ other assets

def test_data_from_other_assets_is_refused_or_gives_other_text(samples, restore_engine, write_wordlist,
                                                               make_router):
    words = [f"word{i}" for i in range(300)] + ["the", "cat", "sat", "on", "mat", "hello", "world"]
    tessik.init(write_wordlist(words), make_router(lambda a, b, c: 1 + (a * 7 + b * 3 + c) % 5))
    mine = {name: tessik.compress(text) for name, (text, _) in samples.items()}
    for name, (text, packed) in samples.items():
        r = outcome(packed)
        assert isinstance(r, (str, ValueError)) and r != text
    tessik.init()
    for name, (text, _) in samples.items():
        r = outcome(mine[name])
        assert isinstance(r, (str, ValueError)) and r != text
        assert tessik.decompress(samples[name][1]) == text  # the built-in assets are back


def test_data_from_before_train_is_refused_or_gives_other_text(samples, restore_engine, tmp_path):
    corpus = "Some words to train on, with a few repeats: words to train on. " * 50 + "\n".join(SAMPLE_TEXTS.values())
    tessik.train(corpus, output_filepath=str(tmp_path / "router.json"), quiet=True)
    changed = 0
    for text, packed in samples.values():
        r = outcome(packed)
        assert isinstance(r, (str, ValueError))
        changed += r != text
    # Only texts whose coding depends on the router's predictions can change.
    assert changed >= 1


# ------------------------------------------------------------ coder start states

MASK64 = (1 << 64) - 1


def fault_text(kind, seed, nbytes):
    """Same generator as tests/cpp/fault_text.h: a 64-bit LCG drawing runs of 1..7
    characters separated by a space (a newline one time in eight). Kind 2 uses
    box-drawing characters U+2500..U+257F, which no word list holds."""
    s = seed
    out = bytearray()

    def draw():
        nonlocal s
        s = (s * 6364136223846793005 + 1442695040888963407) & MASK64
        return s >> 33

    while len(out) < nbytes:
        for _ in range(1 + draw() % 7):
            r = draw()
            if kind == 0:
                out.append(0x61 + r % 26)
            elif kind == 1:
                out.append(0x21 + r % 94)
            else:
                out += chr(0x2500 + r % 128).encode()
        out.append(0x0A if draw() % 8 == 0 else 0x20)
    return bytes(out)


def fnv1a(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & MASK64
    return h


def test_text_whose_start_state_1_stream_would_not_decode():
    # Coded from start state 1, one step of this text emits a word and leaves
    # the coder state below 2^31, so those bytes would not decode; the
    # compressor must notice and code it from another start state.
    # tests/cpp/test_start_state.cpp checks that against a replay of the
    # encoder; here the same text (pinned by its hash) must round-trip.
    raw = fault_text(2, 51145, 4000)
    assert len(raw) == 4007 and fnv1a(raw) == 0xFE559ADFFEC0587E
    text = raw.decode()
    packed = tessik.compress(text)
    assert tessik.decompress(packed) == text
    assert tessik.compress(text) == packed
    assert tessik.decompress(tessik.compress(text + text[:-1])) == text + text[:-1]
