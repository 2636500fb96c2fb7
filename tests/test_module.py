"""The module boundary: functions, argument and result conversion, messages and engine state."""

import inspect
import math
import os
import re
import shutil
import subprocess
import sys
import textwrap

import pytest

import tessik

SAMPLE = "The quick brown fox jumps over the lazy dog. One Of The best, don't you think?\n"

FUNCTIONS = {
    "init": ("Initializes or re-loads tessik engine with optional custom asset paths.",
             [("vocab_path", ""), ("router_path", ""), ("quiet", True)]),
    "compress": ("Compresses a string into tessik bytes.", [("text", inspect.Parameter.empty)]),
    "decompress": ("Decompresses tessik bytes back into a string.", [("packed_bytes", inspect.Parameter.empty)]),
    "train": ("Trains the router state matrix on a text string or corpus file.",
              [("corpus_or_path", inspect.Parameter.empty),
               ("output_filepath", "router_stateless_v5_2nd_order.json"), ("quiet", False)]),
}

LOAD_MESSAGES = re.compile(
    r"'(?P<vocab>.*)' not found on disk\. Loading embedded vocabulary chunks from binary\.\.\.\n"
    r"Loaded (?P<total>\d+) unique tokens \(including N-Grams\)\.\n"
    r"Experts: 32 \| Capacity/Exp: (?P<size>\d+)\n"
    r"\[WARN\] Router state '(?P<router>.*)' not found on disk\. Loading embedded router state from memory\.\n")


def custom_assets(write_wordlist, make_router):
    words = ["alpha", "beta", "gamma", "delta", "the", "of", "and", "quick", "brown", "fox", "don't"]
    return (write_wordlist(words),
            make_router(lambda a, b, c: 1 + (a * 7 + b * 3 + c) % 5))


# ---------------------------------------------------------------- API surface

def test_module_exports_and_docstring():
    assert tessik.__all__[:10] == ["init", "compress", "decompress", "train", "Codec", "default_codec",
                                   "open", "TessikFile", "TessikCompressor", "TessikDecompressor"]
    assert tessik.tessik.__doc__ == "tessik Python extension module"
    for name in tessik.__all__[:6]:
        assert getattr(tessik, name) is getattr(tessik.tessik, name)
    for name in tessik.__all__[6:10]:
        assert getattr(tessik, name).__module__ in ("tessik.container", "tessik.tskfile")
    assert tessik.METHODS == ("classic", "context", "mix", "word") and list(tessik.LEVELS) == list(range(1, 10))
    assert issubclass(tessik.TessikError, ValueError)
    assert issubclass(tessik.TruncatedDataError, tessik.CorruptDataError)
    assert issubclass(tessik.TruncatedDataError, EOFError)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_docstring_and_signature(name):
    doc, params = FUNCTIONS[name]
    func = getattr(tessik, name)
    assert func.__doc__ == doc
    sig = inspect.signature(func)
    assert [(p.name, p.default) for p in sig.parameters.values()] == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def test_positional_and_keyword_calls(restore_engine):
    assert tessik.init("", "", True) is None
    assert tessik.init(vocab_path="", router_path="", quiet=True) is None
    assert tessik.init(b"", bytearray()) is None
    packed = tessik.compress(SAMPLE)
    assert tessik.compress(text=SAMPLE) == packed
    assert tessik.decompress(packed) == tessik.decompress(packed_bytes=packed) == SAMPLE


def test_module_exports_only_its_entry_point():
    # The engine is compiled with hidden visibility and the module linked with
    # an export list: no engine or C++ library symbol can clash with, or be
    # interposed by, one of the same name in another extension.
    nm = shutil.which("nm")
    if nm is None or not sys.platform.startswith("linux"):
        pytest.skip("needs nm on Linux")
    out = subprocess.run([nm, "-D", "--defined-only", tessik.tessik.__file__], capture_output=True, text=True,
                         check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_tessik"]


# ------------------------------------------------------- argument conversion

@pytest.mark.parametrize("as_bytes", [lambda s: s.encode(), lambda s: bytearray(s.encode())],
                         ids=["bytes", "bytearray"])
@pytest.mark.parametrize("text", ["x", SAMPLE, "naïve café — 日本語 🙂"], ids=["x", "sample", "unicode"])
def test_compress_takes_bytes_like_the_utf8_of_a_str(text, as_bytes):
    packed = tessik.compress(as_bytes(text))
    assert type(packed) is bytes
    assert packed == tessik.compress(text)


def _utf8_or_none(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def test_decompress_accepts_bytes_bytearray_and_str():
    texts = ["   ", "\t\r\n", SAMPLE]
    # A str argument stands for its UTF-8 encoding, so it can only carry packed
    # data that is itself valid UTF-8: find such outputs among short words.
    candidates = (" ".join(p) for p in zip(["a", "no", "Hi", ".", "ok", "yes", "I", "we"] * 3,
                                           ["be", "go", "it", "so", "me", "us", "x", "!"] * 3))
    texts += [t for t in candidates if _utf8_or_none(tessik.compress(t)) is not None][:3]
    for text in texts:
        packed = tessik.compress(text)
        results = [tessik.decompress(packed), tessik.decompress(bytearray(packed))]
        if _utf8_or_none(packed) is not None:
            results.append(tessik.decompress(packed.decode("utf-8")))
        assert all(type(r) is str and r == text for r in results), (text, results)
    assert tessik.decompress(tessik.compress("   ").decode("ascii")) == "   "


@pytest.mark.parametrize("call", [
    lambda bad: tessik.compress(bad),
    lambda bad: tessik.decompress(bad),
    lambda bad: tessik.init(vocab_path=bad),
    lambda bad: tessik.init(router_path=bad),
    lambda bad: tessik.train(bad),
    lambda bad: tessik.train("text", output_filepath=bad),
], ids=["compress", "decompress", "init-vocab", "init-router", "train-corpus", "train-output"])
@pytest.mark.parametrize("bad", [None, memoryview(b"x"), "lone \ud800 surrogate", "\udcff"],
                         ids=["None", "memoryview", "surrogate", "surrogateescape"])
def test_wrong_argument_types_raise_type_error(call, bad, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)  # a train call that wrongly went ahead would write here
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(bad)
    assert capfd.readouterr() == ("", "")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("data", [b"\xff", b"abc \xc3", b"\xed\xa0\x80 surrogate", b"ok \x80\x80 ok"])
def test_invalid_utf8_compresses_but_does_not_decode(data):
    packed = tessik.compress(data)
    with pytest.raises(UnicodeDecodeError) as info:
        tessik.decompress(packed)
    assert info.value.object == data  # the restored bytes are still the original ones


# ---------------------------------------------------------------- exact bytes

@pytest.mark.parametrize("text, expected", [
    ("", b""),
    (b"", b""),
    ("   ", bytes([0, 3, 0x20, 0x20, 0x20, 0x01, 0x01])),
    ("\t\r\n", bytes([0, 3, 0x09, 0x0D, 0x0A, 0x01, 0x01])),
])
def test_exact_bytes_without_tokens(text, expected):
    assert tessik.compress(text) == expected
    assert tessik.decompress(expected) == (text.decode() if isinstance(text, bytes) else text)


def test_same_text_gives_same_bytes():
    assert tessik.compress(SAMPLE * 3) == tessik.compress(SAMPLE * 3)
    assert tessik.decompress(b"") == tessik.decompress(bytearray()) == ""


# ------------------------------------------------------ messages on fd 1 and 2

def test_default_init_is_silent(capfd, restore_engine):
    tessik.init()
    tessik.init("", "")
    assert capfd.readouterr() == ("", "")


def test_verbose_init_reports_loading(capfd, restore_engine):
    tessik.init(quiet=False)
    out, err = capfd.readouterr()
    assert out == ""
    m = LOAD_MESSAGES.fullmatch(err)
    assert m, err
    assert (m["vocab"], m["router"]) == ("", "")
    assert int(m["size"]) == math.ceil(int(m["total"]) / 32)


@pytest.mark.parametrize("kind", ["missing", "directory"])
def test_missing_paths_are_named_in_warnings(kind, capfd, restore_engine, tmp_path):
    # A directory cannot be read either: the same warning and fallback.
    vocab, router = str(tmp_path / "no words.txt"), str(tmp_path / "no-router.json")
    if kind == "directory":
        os.mkdir(vocab)
        os.mkdir(router)
    tessik.init(vocab, router, quiet=False)
    m = LOAD_MESSAGES.fullmatch(capfd.readouterr().err)
    assert m and (m["vocab"], m["router"]) == (vocab, router)
    packed = tessik.compress(SAMPLE)
    tessik.init()
    assert tessik.compress(SAMPLE) == packed  # the fallback is the built-in assets


def test_custom_assets_load_without_warnings(capfd, restore_engine, write_wordlist, make_router):
    vocab, router = custom_assets(write_wordlist, make_router)
    tessik.init(vocab, router, quiet=False)
    # 11 list entries plus the 20 affixes and 37 phrases that the list lacks.
    assert capfd.readouterr() == ("", "Loaded 68 unique tokens (including N-Grams).\nExperts: 32 | Capacity/Exp: 3\n")


@pytest.mark.parametrize("first", ["compress", "decompress"])
def test_first_call_in_fresh_process_loads_silently(tmp_path, first):
    packed = tessik.compress(SAMPLE)
    script = textwrap.dedent(f"""
        import sys, tessik
        text, packed = {SAMPLE!r}, {packed!r}
        if {first!r} == "decompress":
            sys.stdout.write(tessik.decompress(packed))
            ok = tessik.compress(text) == packed
        else:
            ok = tessik.compress(text) == packed
            sys.stdout.write(tessik.decompress(packed))
        sys.stdout.write(str(ok))
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, cwd=tmp_path, timeout=120)
    assert proc.stderr == b""
    assert proc.returncode == 0
    assert proc.stdout.decode() == SAMPLE + "True"


@pytest.mark.parametrize("state, line, number", [
    ("[[[2147483648]]]", 1, "2147483648"),
    ("[\n [[1, 2],\n  [-2147483649]]]", 3, "-2147483649"),
    ("[[[" + "9" * 400 + "]]]", 1, "9" * 24 + "..."),
])
def test_loader_failure_while_quiet_restores_stderr(state, line, number, capfd, restore_engine, write_router):
    # A count that does not fit is an AssetError, and an IndexError with "stoi"
    # in its message as before the class existed; it names the line and file.
    before = tessik.compress(SAMPLE)
    path = write_router(state)
    with pytest.raises(tessik.AssetError) as info:
        tessik.init(router_path=path)
    assert isinstance(info.value, IndexError)
    assert str(info.value) == f"router state line {line}: the count {number} does not fit in 32 bits (stoi): '{path}'"
    with pytest.raises(tessik.AssetRangeError, match=f"line {line}: .*stoi"):
        tessik.Codec(router_path=path)
    assert capfd.readouterr() == ("", "")
    assert tessik.compress(SAMPLE) == before
    tessik.init(quiet=False)
    assert LOAD_MESSAGES.fullmatch(capfd.readouterr().err)
    print("still works", file=sys.stderr)
    assert capfd.readouterr().err == "still works\n"


# --------------------------------------------------- refused assets, reloading

@pytest.mark.parametrize("state", [
    "[[[1,2],[3,4]]]",
    "[]",
    "",
    "[[[1]] ",
    [[[1] * 32] * 32] * 31,
    [[[1] * 32] * 31] * 32,
    [[[1] * 32] * 32] * 31 + [[[1] * 32] * 31 + [[1] * 31]],
    [[[1] * 32] * 32] * 32 + [[[1] * 32] * 32],
    [[[2**31 - 1] * 2 + [1] * 30] * 32] * 32,
], ids=["2x2", "empty-list", "empty-file", "1x1x1", "31-blocks", "31-rows", "short-row", "33-blocks", "overflow"])
def test_router_of_wrong_shape_is_refused(state, restore_engine, write_router, make_router, capfd):
    tessik.init(router_path=make_router(lambda a, b, c: 1 + (a + 2 * b + 3 * c) % 7))
    before = tessik.compress(SAMPLE * 2)
    with pytest.raises(tessik.AssetError, match="router state (must hold|has a row)"):
        tessik.init(router_path=write_router(state, "bad.json"))
    assert capfd.readouterr() == ("", "")
    assert tessik.compress(SAMPLE * 2) == before  # still the previous matrix
    assert tessik.decompress(before) == SAMPLE * 2


def test_word_list_size_limit(restore_engine, tmp_path, make_router):
    # Local indexes are coded with at most 15 bits, so experts hold at most
    # 32,768 words: 1,048,576 entries in all, of which 57 come from the tables.
    router = make_router(lambda a, b, c: 1 + (a + b + c) % 3)
    big = tmp_path / "big.txt"
    largest = (1 << 20) - 57
    big.write_text("".join(f"w{i}\n" for i in range(largest)))
    tessik.init(str(big), router)
    text = f"w0 W{largest - 1} w{largest - 1}, w32710 w32711\nw524287 unknown w{largest - 2}."
    packed = tessik.compress(text)
    assert tessik.decompress(packed) == text
    with big.open("a") as f:
        f.write(f"w{largest}\n")  # one entry more: experts of 32,769 words
    with pytest.raises(tessik.AssetError, match="word list too long"):
        tessik.init(str(big), router)
    assert tessik.compress(text) == packed  # still the previous vocabulary
    assert tessik.decompress(packed) == text


def test_custom_assets_round_trip_and_reload(restore_engine, write_wordlist, make_router):
    default = tessik.compress(SAMPLE)
    paths = custom_assets(write_wordlist, make_router)
    tessik.init(*paths)
    packed = tessik.compress(SAMPLE)
    assert packed != default
    assert tessik.decompress(packed) == SAMPLE
    tessik.init(*paths)  # a second load of the same files gives the same engine
    assert tessik.compress(SAMPLE) == packed
    tessik.init()
    assert tessik.compress(SAMPLE) == default
    # The data names no assets: with the built-in ones it decodes without an
    # error, into other words.
    assert tessik.decompress(packed) != SAMPLE
