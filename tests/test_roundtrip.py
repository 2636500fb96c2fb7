"""Lossless round trips: decompress(compress(x)) gives x back, byte for byte."""

import pytest
from hypothesis import given, settings, strategies as st

import tessik


def assert_round_trip(text):
    packed = tessik.compress(text)
    assert type(packed) is bytes
    restored = tessik.decompress(packed)
    if restored != text:  # show where it goes wrong rather than two huge strings
        at = next((i for i, (a, b) in enumerate(zip(restored, text)) if a != b), min(len(restored), len(text)))
        pytest.fail(f"round trip differs at char {at} of {len(text)} (got {len(restored)} chars): "
                    f"expected {text[max(0, at - 40):at + 40]!r}, got {restored[max(0, at - 40):at + 40]!r}")
    assert tessik.compress(text) == packed


def assert_bytes_round_trip(data):
    packed = tessik.compress(data)
    try:
        restored = tessik.decompress(packed).encode("utf-8")
    except UnicodeDecodeError as e:
        restored = e.object  # the decompressed bytes that are not UTF-8
    assert restored == data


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
repetitive_text = st.tuples(st.lists(wordy_text, min_size=1, max_size=4),
                            st.lists(st.integers(0, 3), min_size=2, max_size=30)).map(
    lambda t: "".join(t[0][i % len(t[0])] for i in t[1]))
any_text = st.text(st.characters(exclude_categories=("Cs",)), max_size=300)


# ----------------------------------------------------------- generated texts

@given(any_text)
def test_any_unicode_text(text):
    assert_round_trip(text)


@given(leading, wordy_text)
def test_texts_made_of_words_and_spacing(lead, text):
    assert_round_trip(lead + text)


@given(repetitive_text)
def test_texts_with_repeated_runs(text):
    assert_round_trip(text)


@given(st.one_of(st.binary(max_size=300),
                 st.lists(st.sampled_from([b"the ", b"\xff", b"\xc3", b"\xa9", b"Word", b"\n", b"\x00", b"\x80 "]),
                          max_size=60).map(b"".join)))
def test_arbitrary_bytes(data):
    assert_bytes_round_trip(data)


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
], ids=["a-40k", "x-40k", "alphabet-41k", "Word-40k", "e-acute-40kB", "bang-40k", "digits-40k",
        "spaces-70k", "newlines-70k", "mixed-ws-80k", "lead-100k", "lead-only-100k", "repeats-20k"])
def test_tokens_beyond_format_limits(text):
    assert_round_trip(text)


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

def test_dev_corpus_file(dev_file):
    data = dev_file.read_bytes()
    assert_bytes_round_trip(data)


@settings(max_examples=100)
@given(st.data())
def test_dev_corpus_windows(dev_texts, data):
    text = data.draw(st.sampled_from(dev_texts))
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
