"""Router training through the module: corpus resolution, messages, saved state, engine matrix."""

import json
import os

import pytest

import tessik

START = "--- ROUTER TRAINING PHASE STARTED (2nd-Order Markov) ---\n"
DEFAULT_NAME = "router_stateless_v5_2nd_order.json"
CORPUS = ("It is a truth universally acknowledged, that a single man in possession of a good fortune, "
          "must be in want of a wife. One Of The neighbours said so to the family.\n") * 20
PROBE = ("A truth universally acknowledged: the neighbours said that a single man in possession of a fortune "
         "must want a wife.\n")

pytestmark = pytest.mark.usefixtures("restore_engine")


def messages(path):
    return START + f"Training completed. Saved pre-trained matrix to '{path}'.\n\n"


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


@pytest.mark.parametrize("quiet", [False, True])
@pytest.mark.parametrize("source", ["text", "file"])
def test_train_from_text_or_file(source, quiet, tmp_path, capfd):
    corpus = CORPUS
    if source == "file":
        (tmp_path / "corpus.txt").write_text(CORPUS, encoding="utf-8")
        corpus = str(tmp_path / "corpus.txt")
    out = str(tmp_path / "state.json")
    before = tessik.compress(PROBE)
    assert tessik.train(corpus, out, quiet) is None
    assert capfd.readouterr() == (messages(out), "")  # stdout whatever quiet says; stderr untouched
    matrix = load(out)
    assert [len(matrix), {len(b) for b in matrix}, {len(r) for b in matrix for r in b}] == [32, {32}, {32}]
    assert min(c for b in matrix for r in b for c in r) >= 1
    assert sum(c for b in matrix for r in b for c in r) > 32 ** 3
    after = tessik.compress(PROBE)
    assert after != before
    assert tessik.decompress(after) == PROBE
    # The saved file reloads to the same matrix; the built-in state gives the old bytes back.
    tessik.init()
    assert tessik.compress(PROBE) == before
    tessik.init(router_path=out)
    assert tessik.compress(PROBE) == after


def test_keyword_call_and_default_output_name(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    tessik.train(corpus_or_path=CORPUS)
    assert capfd.readouterr().out == messages(DEFAULT_NAME)
    by_default = (tmp_path / DEFAULT_NAME).read_text()
    tessik.train(CORPUS, output_filepath="named.json", quiet=True)
    assert (tmp_path / "named.json").read_text() == by_default
    assert os.path.getsize(DEFAULT_NAME) == len(by_default) and " " not in by_default
    tessik.train(CORPUS.encode(), bytearray(b"as-bytes.json"), True)  # bytes arguments work like str
    assert (tmp_path / "as-bytes.json").read_text() == by_default


def test_empty_corpus_gives_all_ones(tmp_path, capfd, make_router):
    out = str(tmp_path / "ones.json")
    tessik.train("", out)
    assert capfd.readouterr().out == messages(out)
    text = (tmp_path / "ones.json").read_text()
    assert len(text) == 67649
    assert json.loads(text) == [[[1] * 32] * 32] * 32
    installed = tessik.compress(PROBE)
    tessik.init(router_path=make_router(lambda a, b, c: 1, "written-here.json"))
    assert tessik.compress(PROBE) == installed


@pytest.mark.parametrize("corpus", [
    "corpus.txtt",                                   # a misspelled file name
    "the " * 2000 + "end",                           # several thousand characters
    ("lines / with / slashes\n" * 300),              # too long to be a path, though it looks like one
    "a\x00b of the text",                            # a zero byte, which no path can hold
    "Unicode — naïve 日本語",
], ids=["misspelled-name", "long-text", "long-with-slashes", "nul-byte", "unicode"])
def test_string_naming_no_file_trains_as_text(corpus, tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    tessik.train(corpus, "from_text.json")
    assert capfd.readouterr().out == messages("from_text.json")
    (tmp_path / "same.txt").write_bytes(corpus.encode("utf-8"))
    tessik.train(str(tmp_path / "same.txt"), "from_file.json")
    assert load("from_text.json") == load("from_file.json")
    assert load("from_text.json") != [[[1] * 32] * 32] * 32


def test_unwritable_output_fails_and_keeps_matrix(tmp_path, capfd):
    tessik.train(CORPUS, str(tmp_path / "first.json"))
    before = tessik.compress(PROBE)
    capfd.readouterr()
    out = str(tmp_path / "missing-dir" / "state.json")
    with pytest.raises(RuntimeError) as info:
        tessik.train("A completely different corpus, with other words entirely.", out, quiet=True)
    assert str(info.value) == f"Cannot write router state to: {out}"
    assert capfd.readouterr() == (START, "")
    assert not os.path.exists(os.path.dirname(out))
    assert tessik.compress(PROBE) == before


def test_unreadable_corpus_path_fails_and_keeps_matrix(tmp_path, capfd):
    before = tessik.compress(PROBE)
    corpus = str(tmp_path)  # exists, but a directory cannot be read as a corpus
    out = tmp_path / "state.json"
    with pytest.raises(RuntimeError) as info:
        tessik.train(corpus, str(out))
    assert str(info.value) == f"Cannot open corpus file: {corpus}"
    assert capfd.readouterr() == ("", "")
    assert not out.exists()
    assert tessik.compress(PROBE) == before


def test_data_from_before_training_needs_the_old_state(tmp_path):
    packed = tessik.compress(PROBE * 3)
    # A corpus unlike the probe (one close to it, such as CORPUS, trains a
    # state under which these bytes still happen to decode to the probe).
    tessik.train("zebra xylophone quartz " * 500, str(tmp_path / "state.json"), quiet=True)
    assert tessik.decompress(packed) != PROBE * 3  # other words, and no error: the data names no state
    tessik.init()
    assert tessik.decompress(packed) == PROBE * 3


def test_training_uses_the_loaded_vocabulary(tmp_path, write_wordlist):
    # One known word after (0, 0): only that count moves to 2. The list's three
    # entries follow the 57 table entries, so experts hold two words and "zeta"
    # (index 59) lies in expert 29.
    tessik.init(write_wordlist(["xi", "omicron", "zeta"]))
    out = str(tmp_path / "state.json")
    tessik.train("zeta", out, quiet=True)
    expected = [[[1] * 32 for _ in range(32)] for _ in range(32)]
    expected[0][0][29] = 2
    assert load(out) == expected
