"""Lossless round trips: what goes in comes back exactly, through every way in
and out (module functions, Codec objects, the container in one call and in
pieces, the file API), with every method and level."""

import io

import pytest
from hypothesis import given, settings, strategies as st

import tessik
from tessik import container
from tessik.constants import LEVELS, METHODS

from conftest import DATA_FILES
from test_stable_output import synthetic_text


def first_difference(restored, expected):
    return next((i for i, (a, b) in enumerate(zip(restored, expected)) if a != b), min(len(restored), len(expected)))


def assert_same(restored, expected, what=""):
    if restored != expected:  # show where it goes wrong rather than two huge strings
        at = first_difference(restored, expected)
        pytest.fail(f"{what}round trip differs at {at} of {len(expected)} (got {len(restored)}): "
                    f"expected {expected[max(0, at - 40):at + 40]!r}, got {restored[max(0, at - 40):at + 40]!r}")


def assert_round_trip(text):
    packed = tessik.compress(text)
    assert type(packed) is bytes
    assert_same(tessik.decompress(packed), text)
    assert tessik.compress(text) == packed


def module_decompress_bytes(packed):
    try:
        return tessik.decompress(packed).encode("utf-8")
    except UnicodeDecodeError as e:
        return e.object  # the decompressed bytes that are not UTF-8


def assert_bytes_round_trip(data):
    assert module_decompress_bytes(tessik.compress(data)) == data


# ------------------------------------------------- the ways in and out

CODECS = {method: tessik.Codec(method=method) for method in METHODS}


def utf8(data):
    return data.encode("utf-8") if isinstance(data, str) else data


def like(data, restored):
    """The restored bytes as the type that went in (a str from its UTF-8)."""
    return restored.decode("utf-8") if isinstance(data, str) else restored


def module_way(data, method, level):
    packed = tessik.compress(data)
    return tessik.decompress(packed) if isinstance(data, str) else module_decompress_bytes(packed)


def codec_way(data, method, level):
    codec = CODECS[method]
    packed = codec.compress(data, level=level)
    return codec.decompress(packed) if isinstance(data, str) else codec.decompress_bytes(packed)


def container_way(data, method, level):
    return like(data, container.decompress(container.compress(utf8(data), level, CODECS[method])))


def container_pieces_way(data, method, level):
    # The smallest blocks, fed in pieces of a size that varies with the input,
    # on two threads: cuts between blocks and between pieces everywhere.
    raw = utf8(data)
    comp = container.TessikCompressor(level, CODECS[method], threads=2, block_size=container.MIN_BLOCK_SIZE)
    piece = 1 + len(raw) % 997
    packed = b"".join(comp.compress(raw[i:i + piece]) for i in range(0, len(raw), piece)) + comp.flush()
    decomp = container.TessikDecompressor(threads=2)
    out = b"".join(decomp.decompress(packed[i:i + 333]) for i in range(0, len(packed), 333))
    assert decomp.eof
    return like(data, out)


def file_way(data, method, level):
    # Text mode for a str (newline="" keeps every line end as it is), binary
    # mode for bytes; a file object, as bz2.open takes one.
    text = isinstance(data, str)
    mode, options = ("t", {"encoding": "utf-8", "newline": ""}) if text else ("b", {})
    buffer = io.BytesIO()
    with tessik.open(buffer, "w" + mode, level=level, method=method, **options) as f:
        f.write(data)
    with tessik.open(io.BytesIO(buffer.getvalue()), "r" + mode, **options) as f:
        return f.read()


# (way, method, level): the module functions know the classic method at level
# 1 only; the context method has no levels.
WAYS = {"module": module_way, "codec": codec_way, "container": container_way,
        "container-pieces": container_pieces_way, "file": file_way}
CASES = [("module", "classic", None)] + [
    (way, method, level)
    for way in ("codec", "container", "container-pieces", "file")
    for method, levels in (("classic", LEVELS), ("context", [None]))
    for level in levels
]
CASE_IDS = [f"{way}-{method}" + (f"-{level}" if level else "") for way, method, level in CASES]


# ---------------------------------------------------------------- strategies

WORDS = ["the", "of", "and", "to", "a", "in", "that", "I", "was", "he", "his", "with", "it", "is",
         "one", "hello", "world", "united", "states", "new", "york", "don't", "i'm", "o'clock",
         "of the", "One Of The", "In The", "united states", "as well as", "in front of",
         "abcdefghijklmnopqrstuvwxyz" * 3, "antidisestablishmentarianism", "reprocessing",
         "unbelievably", "Internationalization", "misunderstandings", "xylophone", "qzxv",
         "42", "3.14", "1,000", "2024-01-01", "MiXeD", "McDonald", "iPhone", "USA", "NASA", "I",
         "café", "naïve", "Straße", "日本語", "emoji🙂", "señor", "Ünïcödé", "padding3", "ing", "ed", "un"]
PUNCT = [".", ",", "!", "?", ";", ":", "...", "--", "—", "“", "”", '"', "'", "(", ")", "[", "]", "-", "/",
         "&", "*", "#", "@", "\\", "_"]
SEPARATORS = [" ", " ", " ", "", "  ", "\t", "\n", "\r\n", "\n\n", " \n", "\r", "\u00a0", "\x0b", "\x0c",
              " \t ", "\n    "]


def recase(word, how):
    return [word, word.lower(), word.upper(), word.title(), word.capitalize(), word.swapcase()][how]


word = st.builds(recase, st.sampled_from(WORDS), st.integers(0, 5))
piece = st.one_of(word, word, word, st.sampled_from(PUNCT),
                  st.text(st.characters(codec="ascii", exclude_characters="\x00"), min_size=1, max_size=12),
                  st.from_regex(r"[A-Za-z]{1,40}", fullmatch=True))
wordy_text = st.lists(st.tuples(piece, st.sampled_from(SEPARATORS)), max_size=80).map(
    lambda parts: "".join(p + s for p, s in parts))
leading = st.sampled_from(["", " ", "\n", "\t \r\n", "  \n\n"])
# Runs of every length again, including runs longer than any level's "take at
# once" length and runs across the planning windows.
repetitive_text = st.tuples(st.lists(wordy_text, min_size=1, max_size=4),
                            st.lists(st.integers(0, 3), min_size=2, max_size=30)).map(
    lambda t: "".join(t[0][i % len(t[0])] for i in t[1]))
any_text = st.text(st.characters(exclude_categories=("Cs",)), max_size=300)
any_bytes = st.one_of(st.binary(max_size=300),
                      st.lists(st.sampled_from([b"the ", b"\xff", b"\xc3", b"\xa9", b"Word", b"\n", b"\x00", b"\x80 "]),
                               max_size=60).map(b"".join))
# Few distinct words, so that repeats of every length occur, including runs
# longer than any level's "take at once" length and runs across the planning
# windows.
RUN_WORDS = ["the", "The", "of", "and", "cat", "sat", "x_1", "2024", "caf\u00e9", "qzxv", "McDonald", "iPhone", ",", "."]
RUN_SEPARATORS = [" ", "", "\n", "  ", "\t", ", ", "\r\n"]
run_token = st.tuples(st.sampled_from(RUN_WORDS), st.sampled_from(RUN_SEPARATORS)).map("".join)
run_phrase = st.lists(run_token, min_size=1, max_size=40).map("".join)
long_runs = st.lists(
    st.one_of(run_phrase, st.tuples(run_phrase, st.integers(2, 30)).map(lambda p: p[0] * p[1])), max_size=12
).map("".join)
token_soup = st.lists(st.sampled_from(["the", "The", "cat", " ", "  ", "\n", ".", ",", "42", "Zq", "\t", "é"]),
                      max_size=200).map("".join)
payload = st.one_of(any_text, st.builds(str.__add__, leading, wordy_text), repetitive_text, long_runs, token_soup,
                    any_bytes, repetitive_text.map(utf8))


# ----------------------------------------------------------- generated input

# The engine calls get the suite's full count of examples; the container and
# the file API, which add framing around the same calls, fewer.
EXAMPLES = {"module": 200, "codec": 200, "container": 50, "container-pieces": 50, "file": 50}


@pytest.mark.parametrize("way, method, level", CASES, ids=CASE_IDS)
def test_generated_input_comes_back(way, method, level):
    @settings(max_examples=EXAMPLES[way])
    @given(data=payload)
    def check(data):
        restored = WAYS[way](data, method, level)
        assert type(restored) is type(data)
        assert_same(restored, data)

    check()


# --------------------------------------------------- beyond the format's limits

@pytest.mark.parametrize("text", [
    "a" * 40000,
    "x" * 40000 + " end",
    "abcdefghijklmnopqrstuvwxyz" * 1600,
    "Word" * 10000,
    "é" * 20000,
    "!" * 40000,
    "9" * 40000,
    "start" + " " * 70000 + "end",
    "start" + "\n" * 70000 + "end",
    "start" + " \r\n\t" * 20000,
    " " * 100000 + "text after a long lead",
    "\n" * 100000,
    "word " * 20000,
    "",
    "   \n\t ",
    "a",
    "".join(f"w{i} " for i in range(3000)),
    synthetic_text(3, 20000),
    "\u00e9\u00e8 " * 50 + "\U0001F600" * 10,
], ids=["a-40k", "x-40k", "alphabet-41k", "Word-40k", "e-acute-40kB", "bang-40k", "digits-40k",
        "spaces-70k", "newlines-70k", "mixed-ws-80k", "lead-100k", "lead-only-100k", "repeats-20k",
        "empty", "whitespace-only", "one-letter", "no-repeats", "synthetic", "wide"])
# Level 1 through the module functions; the parse of every other level meets
# the same limits, and runs longer than any level takes at once.
@pytest.mark.parametrize("level", [None, *LEVELS[1:]])
def test_tokens_beyond_format_limits(text, level):
    if level is None:
        assert_round_trip(text)
        return
    codec = CODECS["classic"]
    packed = codec.compress(text, level=level)
    assert_same(codec.decompress(packed), text, f"level {level}: ")
    assert codec.compress(text, level=level) == packed


# --------------------------------------------- the str's width on the way out

def assert_same_str(restored, expected):
    # Equal text in a str of another width compares unequal, and a one-byte
    # str not marked ASCII though it is says so through isascii(), which
    # reads the mark.
    assert restored == expected
    assert restored.isascii() == expected.isascii()


# U+1D800 is no surrogate, though its low 16 bits are those of one.
@pytest.mark.parametrize("widest", ["\x7f", "\x80", "\xff", "\u0100", "\u20ac", "\uffff", "\U00010000",
                                    "\U0001d800", "\U0010ffff"])
# Runs of ASCII are scanned in blocks of 8, 16 and 32 bytes: the wide
# character sits at, just before and just after such edges.
@pytest.mark.parametrize("where", [0, 1, 7, 15, 16, 31, 33, 47, 96])
def test_str_width_follows_widest_character(widest, where):
    body = "plain words, thirty two of them " * 3
    text = body[:where] + widest + body[where:] + widest * 2
    assert_same_str(tessik.decompress(tessik.compress(text)), text)


# The ends of every UTF-8 range, the forms just past them (overlong forms,
# surrogates, code points past U+10FFFF) and sequences cut short: the str
# must be Python's, and bytes Python refuses must raise as Python does.
UTF8_EDGES = [b"\xc2\x80", b"\xdf\xbf", b"\xe0\xa0\x80", b"\xed\x9f\xbf", b"\xee\x80\x80", b"\xef\xbf\xbf",
              b"\xf0\x90\x80\x80", b"\xf4\x8f\xbf\xbf", b"\xc0\x80", b"\xc1\xbf", b"\xe0\x9f\xbf",
              b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xf0\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",
              b"\xff", b"\x80", b"\xe2\x82", b"\xf0\x9f\x98", b"\xe2\x82 ", b"\xc3\x28"]


@pytest.mark.parametrize("seq", UTF8_EDGES, ids=lambda b: b.hex())
@pytest.mark.parametrize("where", ["alone", "inside", "end"])
def test_utf8_edges_decode_as_python_does(seq, where):
    data = {"alone": seq, "inside": b"plain ascii words " + seq + b" and more", "end": b"plain ascii words " + seq}[where]
    packed = tessik.compress(data)
    try:
        expected = data.decode("utf-8")
    except UnicodeDecodeError:
        with pytest.raises(UnicodeDecodeError):
            tessik.decompress(packed)
    else:
        assert_same_str(tessik.decompress(packed), expected)


# A str that is not ASCII and longer than 65,536 code points is turned into
# UTF-8 a part at a time, cut after a line feed before a character that is
# not whitespace: the bytes must be those of its whole UTF-8.
def _lines(widest, count):
    heads = ["New York", "of the United States", "  indented", "", "antidisestablishmentarianism" * 3, "\t tab",
             "it\u2019s", "-" * 40, "caf\xe9 na\xefve", "one two three four five"]
    return "".join(f"{heads[i % len(heads)]}{widest if i % 7 == 0 else ''} {i}\n" for i in range(count))


@pytest.mark.parametrize("text", [
    _lines("\xe9", 9000),                                  # one byte per character
    _lines("\u2019", 9000).replace("\n", "\r\n"),           # two, with CR LF line ends
    _lines("\U0001f642", 9000),                            # four
    "\n" * 70000 + _lines("\u2014", 9000) + "\n\n  ",        # leading whitespace longer than a part
    "\u2014 " + "word " * 40000,                            # one line: one part
    ("x" * 65535 + "\u2014\n") * 3 + " tail",               # cuts at the exact length of a part
], ids=["latin1", "ucs2-crlf", "ucs4", "leading", "one-line", "exact"])
def test_long_str_gives_the_bytes_of_its_utf8(text):
    data = text.encode("utf-8")
    packed = tessik.compress(text)
    assert packed == tessik.compress(data)
    codec = tessik.Codec()
    assert codec.compress(text, level=5) == codec.compress(data, level=5)
    assert tessik.decompress(packed) == text


def test_long_str_with_a_lone_surrogate_is_refused():
    text = _lines("\u2019", 9000) + "\ud800"
    with pytest.raises(TypeError, match="incompatible function arguments"):
        tessik.compress(text)
    with pytest.raises(UnicodeEncodeError):
        tessik.Codec().compress(text)


def test_output_past_128_mib():
    # The decoder keeps 27 bits of each token's end; past 2^27 bytes of output
    # the higher bits come from a list of where the ends cross each multiple,
    # and copies read their sources through it.
    block = "".join(f"line {i} of the block, with words that repeat: alpha beta gamma delta.\n" for i in range(200))
    text = "\u2014" + block * ((1 << 27) // len(block) + 2)
    assert tessik.decompress(tessik.compress(text)) == text


# ------------------------------------------------------------- real texts

@pytest.mark.parametrize("way, method, level", CASES, ids=CASE_IDS)
def test_vendored_corpus_comes_back(way, method, level):
    # Every other file as a str, the rest as bytes.
    for k, path in enumerate(DATA_FILES):
        data = path.read_text(encoding="utf-8") if k % 2 else path.read_bytes()
        restored = WAYS[way](data, method, level)
        assert type(restored) is type(data)
        assert_same(restored, data, f"{path.name}: ")


def test_dev_corpus_file(dev_file):
    data = dev_file.read_bytes()
    assert_bytes_round_trip(data)


@settings(max_examples=100)
@given(st.data())
def test_real_text_windows(real_texts, data):
    text = data.draw(st.sampled_from(real_texts))
    start = data.draw(st.integers(0, len(text) - 1))
    size = data.draw(st.sampled_from([1, 7, 100, 1000, 5000]))
    assert_round_trip(text[start:start + data.draw(st.integers(1, size))])


# ---------------------------------------------------------- custom assets

CUSTOM_WORDS = ["abc", "def", "ghi", "jkl", "the", "of", "and", "one", "hello", "world", "xylo", "phone",
                "tion", "inter", "national", "state", "united states", "i don't know", "don't"]


@pytest.fixture(scope="class")
def custom_engine(tmp_path_factory):
    import json
    folder = tmp_path_factory.mktemp("assets")
    (folder / "words.txt").write_text("\n".join(CUSTOM_WORDS) + "\n")
    state = [[[1 + (a * 5 + b * 11 + c * 3) % 9 for c in range(32)] for b in range(32)] for a in range(32)]
    (folder / "router.json").write_text(json.dumps(state))
    tessik.init(str(folder / "words.txt"), str(folder / "router.json"))
    yield
    tessik.init()


@pytest.mark.usefixtures("custom_engine")
class TestWithCustomAssets:
    """Round trips with a small word list and a non-uniform router state."""

    @given(leading, wordy_text)
    def test_words_and_spacing(self, lead, text):
        assert_round_trip(lead + text)

    @given(repetitive_text)
    def test_repeated_runs(self, text):
        assert_round_trip(text)

    @pytest.mark.parametrize("text", ["abcdefghijkl " * 3, "Internationalization of the United States",
                                      "xylophone" * 5000, "I Don't Know, i don't know"])
    def test_split_words_and_phrases(self, text):
        assert_round_trip(text)
