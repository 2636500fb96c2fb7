"""The word method at its edges: awkward texts, primed and plain codecs, threads, every API, max_length."""

import concurrent.futures
import io
import pickle
import random

import pytest
from hypothesis import given, strategies as st

import tessik
from tessik import container

WORD = tessik.Codec(method="word")
CORPUS = "".join(f"ticket {i}: the printer zorblat on floor {i % 4} jams wubblex again\n" for i in range(300))
TRAINED = WORD.train(CORPUS)

# 4200 distinct spacings: more than the per-text alphabet holds, so the
# later ones stay spelled out, also as the text's last spacing.
OVERFLOW = "".join(f"w{format(i, '013b').replace('0', ' ').replace('1', chr(9))}" for i in range(4200))
REPEATS = "one two three four five six " * 10 + "one two three four five six"
ENDINGS = ["", " ", "\n", "\n\n\n", "\t\n \t", "\r", "\r\n", "\x0b", "\x0c\x0c", "\u00a0", " \u3000 ", " " * 9000]
EDGES = {
    "NUL bytes": "a\x00b \x00\x00 c\x00",
    "lone CR": "a\rb\r\rc\r",
    "one character": "x",
    "one line feed": "\n",
    "casings of vocabulary words": " ".join(["The", "THE", "the", "tHE", "ThE", "McDonald", "MCDONALD", "mcdonald",
                                            "IPhone", "iPhone", "IPHONE", "ǅemal", "İstanbul", "ΣΑΣ"] * 5),
    "mixed scripts and digits": "Привет мир Hello 世界 مرحبا שלום 1234 ٣٤٥ ๑๒๓ 3.14 1e-9 " * 20,
    "numbers": " ".join(str(i) for i in range(3000)),
    "repeated lines": ("lorem ipsum dolor " * 3 + "\n") * 500,
    # Around the longest token a text keeps whole (32767 bytes) and past it.
    **{f"token of {n}": "a " + "b" * n + " c" for n in (32767, 32768, 70000)},
    **{f"spacing run of {n}": "a" + " " * n + "c" for n in (32767, 32768, 70000)},
    "multi-byte characters across a token cut": "a" + "é" * 20000 + "€" * 12000 + " z",
    "leading whitespace run": " " * 40000 + "a",
    **{f"ending {e[:4]!r}": body + e for e in ENDINGS
       for body in ("hello world", REPEATS)},
    **{f"spelled spacing past a full alphabet, ending {e[:4]!r}": OVERFLOW + "z" + e for e in ENDINGS[:6]},
}


@pytest.mark.parametrize("text", EDGES.values(), ids=EDGES.keys())
@pytest.mark.parametrize("codec", [WORD, TRAINED], ids=["plain", "trained"])
def test_edge_texts_come_back(codec, text):
    packed = codec.compress(text)
    assert codec.decompress(packed) == text
    raw = text.encode()
    assert codec.decompress_bytes(codec.compress(raw)) == raw
    assert codec.compress(text) == packed


# Words of the trained codec's own vocabulary and of the built-in one, in
# every casing, beside made-up words, NULs, lone CRs and odd spacings.
PIECES = ["zorblat", "Zorblat", "ZORBLAT", "zOrBlAt", "wubblex", "the", "The", "THE", "ticket", "printer", "qq",
          "\x00", "é", "Éclair", "ß", "42", "4.2", "x" * 300]
SPACINGS = ["", " ", "  ", "\n", "\t", "\r", "\r\n", ", ", " \u3000"]


@given(st.lists(st.tuples(st.sampled_from(PIECES), st.sampled_from(SPACINGS)), max_size=300))
def test_trained_codec_any_mix_comes_back(parts):
    text = "".join(w + s for w, s in parts)
    assert TRAINED.decompress(TRAINED.compress(text)) == text


@given(st.binary(max_size=300))
def test_trained_codec_any_bytes_come_back(data):
    assert TRAINED.decompress_bytes(TRAINED.compress(data)) == data


# ---------------------------------------------------------------- primed and plain codecs

def test_tsk_refuses_a_stream_of_other_priming():
    for writer, reader in ((TRAINED, WORD), (WORD, TRAINED)):
        with pytest.raises(tessik.AssetMismatchError):
            tessik.decompress_tsk(tessik.compress_tsk(b"the printer jams\n", codec=writer), codec=reader)


@pytest.mark.xfail(strict=True, reason="a bare stream names no tables: another codec's tables may decode it to "
                                       "another text (the .tsk container checks the fingerprint)")
def test_bare_stream_of_other_priming_never_garbles():
    rng = random.Random(1)
    words = CORPUS.split()[:60] + ["the", "a", "Zorblat", "\n", "of", "ticket"]
    for _ in range(300):
        text = "".join(rng.choice(words) + rng.choice([" ", "\n", ""]) for _ in range(rng.randint(1, 12)))
        for writer, reader in ((TRAINED, WORD), (WORD, TRAINED)):
            try:
                out = reader.decompress(writer.compress(text))
            except ValueError:
                continue
            assert out == text


# ---------------------------------------------------------------- threads

def test_shared_codec_in_threads_matches_serial():
    rng = random.Random(3)
    words = ["the", "cat", "Zorblat", "x", "42", "\n", "ok.", "wubblex", "  "]
    texts = [" ".join(rng.choice(words) for _ in range(rng.randint(1, 8000))) for _ in range(24)]
    for codec in (WORD, TRAINED):
        serial = [codec.compress(t) for t in texts]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            assert list(pool.map(codec.compress, texts)) == serial
            assert list(pool.map(codec.decompress, serial)) == texts


# ---------------------------------------------------------------- the APIs

def block_methods(packed):
    return {b.method for stream in container.scan(io.BytesIO(packed)) for b in stream.blocks}


def test_streaming_compressor_pickle_and_tsk():
    raw = (REPEATS + "\nzorblat Ticket ZORBLAT\n").encode() * 200
    comp = tessik.TessikCompressor(method="word")
    data = b"".join(comp.compress(raw[k:k + 777]) for k in range(0, len(raw), 777)) + comp.flush()
    assert block_methods(data) == {3}
    dec = tessik.TessikDecompressor()
    assert b"".join(dec.decompress(data[k:k + 100]) for k in range(0, len(data), 100)) == raw and dec.eof
    for codec in (WORD, TRAINED):
        again = pickle.loads(pickle.dumps(codec))
        assert again.compress(raw) == codec.compress(raw)
        packed = tessik.compress_tsk(raw, codec=codec)
        assert block_methods(packed) == {3}
        assert tessik.decompress_tsk(packed, codec=again) == raw
    buf = io.BytesIO()
    with tessik.open(buf, "wb", method="word") as f:
        f.write(raw)
    assert tessik.decompress_tsk(buf.getvalue()) == raw


# ---------------------------------------------------------------- max_length

def test_max_length_cut_inside_copies_and_spelled_words():
    text = "qzxvk wubbleplex Qzxvk, zorblat! " * 30 + REPEATS
    packed = WORD.compress(text)
    size = len(text.encode())
    for limit in range(size - 80, size):
        with pytest.raises(ValueError, match="max_length"):
            WORD.decompress(packed, max_length=limit)
    assert WORD.decompress(packed, max_length=size) == text


# ---------------------------------------------------------------- training

@pytest.mark.parametrize("method", ["word", "context"])
@pytest.mark.parametrize("corpus", ["", " ", " \n\t\n", "x"], ids=["empty", "one space", "only whitespace", "one word"])
def test_train_on_a_corpus_without_spacings(method, corpus):
    # No spacing to count: the alphabet falls back to one space (this wrote
    # past the end of an empty array and crashed the interpreter).
    trained = tessik.Codec(method=method).train(corpus)
    for text in ("", "x", "hello world\n", " \t lead", REPEATS):
        assert trained.decompress(trained.compress(text)) == text
