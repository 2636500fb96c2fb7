"""Codec objects: their own assets, bytes in and out, bounded decompression,
fingerprints, threads, and the default codec behind the module functions."""

import bz2
import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import threading

import pytest

import tessik
from conftest import router_counts

SAMPLE = "The quick brown fox jumps over the lazy dog. One Of The best, don't you think?\n"
# The fingerprint of the built-in word list and router state. It changes only
# when those assets change, and then every stored file made with them needs
# the old assets: update this value deliberately, never in passing.
BUILT_IN_FINGERPRINT = "1b4820f00b6eef4d"


@pytest.fixture(scope="module")
def codec():
    return tessik.Codec()


def other_assets(write_wordlist, make_router):
    words = ["alpha", "beta", "gamma", "delta", "the", "of", "and", "quick", "brown", "fox"]
    return write_wordlist(words), make_router(lambda a, b, c: 1 + (a * 7 + b * 3 + c) % 5)


# ---------------------------------------------------------------- same bytes as the module

def test_level_1_and_none_give_the_module_bytes(codec, dev_texts):
    for text in [SAMPLE, ""] + [t[:20000] for t in dev_texts]:
        packed = tessik.compress(text)
        assert codec.compress(text) == codec.compress(text, level=1) == packed
        assert codec.compress(text.encode()) == packed
        assert codec.decompress(packed) == text


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda b: memoryview(bytearray(b))],
                         ids=["bytes", "bytearray", "memoryview", "memoryview-of-bytearray"])
def test_bytes_like_inputs(codec, wrap):
    packed = codec.compress(wrap(SAMPLE.encode()))
    assert packed == tessik.compress(SAMPLE)
    assert codec.decompress(wrap(packed)) == SAMPLE
    assert codec.decompress_bytes(wrap(packed)) == SAMPLE.encode()


@pytest.mark.parametrize("call", [
    lambda c, v: c.compress(v),
    lambda c, v: c.decompress(v),
    lambda c, v: c.decompress_bytes(v),
    lambda c, v: c.train(v),
    lambda c, v: bz2.compress(v),
], ids=["compress", "decompress", "decompress_bytes", "train", "bz2"])
def test_strided_memoryview_is_refused_as_bz2_refuses_it(codec, call):
    strided = memoryview(SAMPLE.encode())[::2]
    with pytest.raises(BufferError, match="^memoryview: underlying buffer is not C-contiguous$"):
        call(codec, strided)


def test_text_that_is_not_utf8(codec):
    data = b"caf\xe9 \xff\xfe text \x80"
    packed = codec.compress(data)
    assert codec.decompress_bytes(packed) == data
    with pytest.raises(UnicodeDecodeError):
        codec.decompress(packed)


@pytest.mark.parametrize("call, arg, error", [
    (lambda c, a: c.compress(a), 12, TypeError),
    (lambda c, a: c.compress(a), None, TypeError),
    (lambda c, a: c.decompress(a), "not bytes", TypeError),
    (lambda c, a: c.decompress_bytes(a), [1, 2], TypeError),
    (lambda c, a: c.compress(b"x", level=a), 0, ValueError),
    (lambda c, a: c.compress(b"x", level=a), 10, ValueError),
    (lambda c, a: c.compress(b"x", level=a), "3", TypeError),
    (lambda c, a: c.decompress(b"", max_length=a), -1, ValueError),
    (lambda c, a: c.train(a), 3.5, TypeError),
])
def test_bad_arguments(codec, call, arg, error):
    with pytest.raises(error):
        call(codec, arg)


CONTEXT = tessik.Codec(method="context")


@pytest.mark.parametrize("call, error, message", [
    (lambda: CONTEXT.compress(SAMPLE, level=5), ValueError, "^the context method has no levels"),
    (lambda: CONTEXT.compress(SAMPLE, level=1), ValueError, "^the context method has no levels"),
    (lambda: tessik.Codec().compress(b"x", level=10**30), ValueError, "^level must be between 1 and 9, got 1000000"),
    (lambda: tessik.Codec().compress(b"x", level=True), TypeError,
     "^level must be an int from 1 to 9 or None, not bool"),
    (lambda: tessik.Codec().compress(b"x", level=2.0), TypeError, "not float"),
    (lambda: tessik.Codec().decompress(b"", max_length=2**70), ValueError,
     "^max_length must be None or a non-negative"),
    (lambda: tessik.Codec().decompress(b"", max_length=-(2**70)), ValueError, "^max_length must be None"),
    (lambda: tessik.Codec(method="fast"), ValueError,
     "^method must be 'classic', 'context', 'mix' or 'word', got 'fast'"),
    (lambda: tessik.Codec(tables_path="t.bin"), ValueError, "^tables_path needs method='context'"),
    (lambda: tessik.Codec().context_tables(), ValueError, "^only context and word codecs have context tables"),
], ids=["context-level-5", "context-level-1", "huge-level", "bool-level", "float-level", "huge-max-length",
        "very-negative-max-length", "method", "tables-path", "context-tables"])
def test_argument_errors_are_not_tessik_errors(call, error, message):
    # The caller's mistakes raise what the standard library raises for them;
    # TessikError is kept for data and assets.
    with pytest.raises(error, match=message) as info:
        call()
    assert not isinstance(info.value, tessik.TessikError)


def test_context_codec_takes_no_level_but_none():
    assert CONTEXT.decompress(CONTEXT.compress(SAMPLE, level=None)) == SAMPLE
    assert CONTEXT.compress(SAMPLE) == CONTEXT.compress(SAMPLE, None)


@pytest.mark.parametrize("data, error, message", [
    (bytes([1, 0, 0, 0]), tessik.CorruptDataError, "^corrupt tessik data.*: bad coder state header$"),
    (bytes([0, 9, 0x20]), tessik.TruncatedDataError, "leading whitespace longer than the data$"),
    (bytes([0xFF] * 9 + [0x01, 0x00]), tessik.CorruptDataError, "token count out of range$"),
], ids=["coder-state", "cut-short", "token-count"])
def test_damaged_data_raises_a_tessik_error(codec, data, error, message):
    for decompress in (codec.decompress, codec.decompress_bytes, tessik.decompress):
        with pytest.raises(error, match=message) as info:
            decompress(data)
        assert isinstance(info.value, ValueError)
    assert issubclass(tessik.TruncatedDataError, EOFError)


TSK_HINT = "^this is .tsk container data: read it with tessik.decompress_tsk\\(\\) or tessik.open\\(\\)$"


@pytest.mark.parametrize("method", ["classic", "context"])
def test_container_data_is_named_as_such(method):
    comp = tessik.TessikCompressor(codec=tessik.Codec(method=method))
    tsk = comp.compress(SAMPLE.encode() * 20) + comp.flush()
    assert tsk.startswith(b"\x89TSK")
    calls = [tessik.Codec(method=method).decompress, tessik.Codec(method=method).decompress_bytes]
    if method == "classic":
        calls += [tessik.decompress, lambda d: tessik.decompress(bytearray(d))]
    for decompress in calls:
        for data in (tsk, tsk[:4], tsk[:30]):
            with pytest.raises(tessik.CorruptDataError, match=TSK_HINT):
                decompress(data)


def test_context_stream_that_starts_like_a_container_still_decodes():
    # The context method's first bytes are a range coder's: some streams start
    # with b"\x89TSK". Find one by decoding such bytes, then check that its
    # text still round-trips.
    rng = __import__("random").Random(5)
    for _ in range(20000):
        try:
            text = CONTEXT.decompress_bytes(b"\x89TSK" + rng.randbytes(rng.randrange(4, 40)), max_length=4096)
        except ValueError:
            continue
        packed = CONTEXT.compress(text)
        if packed.startswith(b"\x89TSK"):
            break
    else:
        pytest.fail("no context stream starting with the container magic found")
    assert CONTEXT.decompress_bytes(packed) == text


def test_compressing_a_str_leaves_it_as_it_was(codec):
    # Python caches a str's UTF-8 form inside the str when asked for it in
    # place; for a text that is not ASCII that would double what the
    # caller's str holds after the call.
    import sys
    for text in ("ascii only " * 1000, "déjà vu " * 1000, "日本語のテキスト " * 1000, "emoji \U0001F600 " * 1000):
        before = sys.getsizeof(text)
        for compress in (codec.compress, tessik.compress, codec.train):
            compress(text)
        assert sys.getsizeof(text) == before, text[:10]
        assert codec.decompress(codec.compress(text)) == text


@pytest.mark.parametrize("text, position", [("ab\ud800cd", 2), ("\udcff", 0), ("ok " * 10 + "\ud83d", 30)])
def test_lone_surrogate_names_its_position(codec, text, position):
    with pytest.raises(UnicodeEncodeError) as info:
        codec.compress(text)
    assert (info.value.start, info.value.end) == (position, position + 1)
    assert f"position {position}" in str(info.value)
    with pytest.raises(UnicodeEncodeError):
        codec.train(text)


def test_signatures_and_docstrings():
    codec = tessik.Codec()
    for name, params in [("compress", ["data", "level"]), ("decompress", ["data", "max_length"]),
                         ("decompress_bytes", ["data", "max_length"]), ("train", ["corpus"]),
                         ("save_router", ["path"]), ("save_context_tables", ["path"]),
                         ("router_state", []), ("with_method", ["method"]), ("context_tables", [])]:
        method = getattr(tessik.Codec, name)
        # Like bytes.decode: the class's method shows self, a codec's bound method does not.
        assert list(inspect.signature(method).parameters) == ["self", *params]
        assert list(inspect.signature(getattr(codec, name)).parameters) == params
        assert method.__doc__
    assert list(inspect.signature(tessik.Codec).parameters) == ["vocab_path", "router_path", "method", "tables_path"]


# ---------------------------------------------------------------- max_length

def test_max_length_is_a_hard_limit(codec):
    text = SAMPLE * 50
    packed = codec.compress(text)
    size = len(text.encode())
    assert codec.decompress(packed, max_length=size) == text
    assert codec.decompress_bytes(packed, max_length=size) == text.encode()
    for limit in (0, 1, size // 2, size - 1):
        with pytest.raises(ValueError, match="max_length"):
            codec.decompress(packed, max_length=limit)
    with pytest.raises(ValueError, match="max_length"):
        codec.decompress(codec.compress("   \n"), max_length=3)  # leading whitespace counts too


def test_copies_that_outgrow_their_distance_or_empty_tokens_are_refused(codec):
    # Streams no compressor writes: each would let a few bytes claim an
    # unbounded number of tokens.
    rng = __import__("random").Random(7)
    for _ in range(300):
        data = bytes([0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00]) + rng.randbytes(rng.randrange(2, 40))
        with pytest.raises(ValueError):
            codec.decompress_bytes(data)


# ---------------------------------------------------------------- assets and fingerprints

def test_built_in_fingerprint_is_stable(codec):
    assert codec.fingerprint == BUILT_IN_FINGERPRINT == tessik.default_codec().fingerprint
    script = "import tessik; print(tessik.Codec().fingerprint)"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.strip() == BUILT_IN_FINGERPRINT


def test_fingerprint_follows_the_assets(tmp_path, write_wordlist, make_router, write_router):
    vocab, router = other_assets(write_wordlist, make_router)
    custom = tessik.Codec(vocab, router)
    assert custom.fingerprint != BUILT_IN_FINGERPRINT
    assert tessik.Codec(vocab, router).fingerprint == custom.fingerprint
    assert len(custom.fingerprint) == 16 and int(custom.fingerprint, 16) >= 0
    # One count changed, or one word list entry swapped, is another codec.
    tweaked = router_counts(lambda a, b, c: 1 + (a * 7 + b * 3 + c) % 5)
    tweaked[3][4][5] += 1
    assert tessik.Codec(vocab, write_router(tweaked, "tweaked.json")).fingerprint != custom.fingerprint
    swapped = write_wordlist(["beta", "alpha", "gamma", "delta", "the", "of", "and", "quick", "brown", "fox"],
                             "swapped.txt")
    assert tessik.Codec(swapped, router).fingerprint != custom.fingerprint
    # The built-in router saved to a file is the same codec as the built-in one.
    path = tmp_path / "builtin.json"
    tessik.Codec().save_router(path)
    assert tessik.Codec(router_path=path).fingerprint == BUILT_IN_FINGERPRINT


@pytest.mark.parametrize("kwargs, error", [
    ({"vocab_path": "no-such-words.txt"}, FileNotFoundError),
    ({"router_path": "no-such-router.json"}, FileNotFoundError),
    ({"vocab_path": "."}, IsADirectoryError),
    ({"vocab_path": ""}, FileNotFoundError),
    ({"router_path": "x\0y"}, ValueError),
])
def test_unreadable_paths_raise_instead_of_falling_back(kwargs, error, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        tessik.Codec(**kwargs)


def test_router_of_wrong_shape_is_refused(write_router):
    with pytest.raises(tessik.AssetError, match="router state must hold 32 x 32 x 32 counts"):
        tessik.Codec(router_path=write_router("[[[1,2],[3,4]]]"))


def test_codecs_live_side_by_side(codec, write_wordlist, make_router):
    custom = tessik.Codec(*other_assets(write_wordlist, make_router))
    mine, theirs = custom.compress(SAMPLE), codec.compress(SAMPLE)
    assert mine != theirs
    assert custom.decompress(mine) == codec.decompress(theirs) == SAMPLE
    assert codec.compress(SAMPLE) == tessik.compress(SAMPLE)  # the default is untouched


def test_train_returns_a_new_codec_and_leaves_others(codec, tmp_path, capfd):
    corpus = "Call me Ishmael. Some years ago, never mind how long precisely. " * 200
    trained = codec.train(corpus)
    assert trained.fingerprint != codec.fingerprint == BUILT_IN_FINGERPRINT
    assert trained.train(corpus.encode()).fingerprint == trained.fingerprint  # same corpus, same state
    packed = trained.compress(SAMPLE)
    assert trained.decompress(packed) == SAMPLE
    assert codec.compress(SAMPLE) == tessik.compress(SAMPLE)
    # The saved state reloads as the same codec.
    path = tmp_path / "state.json"
    trained.save_router(path)
    assert path.read_bytes() == trained.router_state()
    assert tessik.Codec(router_path=str(path)).fingerprint == trained.fingerprint
    assert os.listdir(tmp_path) == ["state.json"]
    assert capfd.readouterr() == ("", "")  # the engine prints nothing


SAVE_CHILD = textwrap.dedent("""
    import resource, signal, sys
    import tessik
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
    try:
        tessik.Codec().train("some words to count " * 50).save_router(sys.argv[1])
    except OSError as exc:
        print(type(exc).__name__, exc.errno)
        sys.exit(0)
    sys.exit(3)
""")


def test_failed_save_leaves_the_old_state_file(tmp_path):
    path = tmp_path / "router.json"
    tessik.Codec().save_router(path)
    old = path.read_bytes()
    proc = subprocess.run([sys.executable, "-c", SAVE_CHILD, str(path)], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert path.read_bytes() == old
    assert os.listdir(tmp_path) == ["router.json"]  # no temporary file left behind


# ---------------------------------------------------------------- threads and the default codec

def test_threads_share_one_codec_and_use_several(codec, write_wordlist, make_router, dev_texts):
    custom = tessik.Codec(*other_assets(write_wordlist, make_router))
    texts = [t[:50000] for t in dev_texts] + [SAMPLE * 100]
    expected = {id(c): [c.compress(t) for t in texts] for c in (codec, custom)}
    failures = []

    def work(c):
        for _ in range(3):
            for t, want in zip(texts, expected[id(c)]):
                got = c.compress(t)
                if got != want or c.decompress(got) != t:
                    failures.append(c.fingerprint)

    threads = [threading.Thread(target=work, args=(c,)) for c in (codec, custom, codec, custom)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_init_and_train_never_disturb_calls_in_flight(restore_engine, write_wordlist, make_router, tmp_path):
    # Codecs taken before init/train replace the default keep their assets;
    # module calls see either the old or the new default, never a mix.
    vocab, router = other_assets(write_wordlist, make_router)
    text = SAMPLE * 400
    stop = threading.Event()
    failures = []

    def swap():
        while not stop.is_set():
            tessik.init(vocab, router)
            tessik.train("alpha beta gamma " * 30, str(tmp_path / "r.json"))
            tessik.init()

    def use():
        for _ in range(30):
            c = tessik.default_codec()
            if c.decompress(c.compress(text)) != text:
                failures.append(c.fingerprint)

    swapper = threading.Thread(target=swap)
    users = [threading.Thread(target=use) for _ in range(2)]
    swapper.start()
    for u in users:
        u.start()
    for u in users:
        u.join()
    stop.set()
    swapper.join()
    assert failures == []


def test_failed_init_changes_nothing(restore_engine, write_wordlist, make_router, write_router):
    vocab, router = other_assets(write_wordlist, make_router)
    tessik.init(vocab, router)
    before = tessik.default_codec().fingerprint
    packed = tessik.compress(SAMPLE)
    # A good word list with a bad router: neither is taken.
    with pytest.raises(ValueError):
        tessik.init(write_wordlist(["one", "two"], "other.txt"), write_router("[[[1]]]", "bad.json"))
    assert tessik.default_codec().fingerprint == before
    assert tessik.compress(SAMPLE) == packed and tessik.decompress(packed) == SAMPLE


def test_module_calls_release_the_interpreter_lock(codec):
    # A pure-Python thread keeps running while another thread compresses.
    text = SAMPLE * 20000
    ticks = 0
    done = threading.Event()

    def ticker():
        nonlocal ticks
        while not done.is_set():
            ticks += 1

    t = threading.Thread(target=ticker)
    t.start()
    try:
        before = ticks
        codec.decompress(codec.compress(text))
        during = ticks - before
    finally:
        done.set()
        t.join()
    assert during > 1000


def test_pickled_codec_is_the_same_codec(codec, write_wordlist, make_router):
    import pickle
    for c in (codec, codec.train(SAMPLE * 20), tessik.Codec(*other_assets(write_wordlist, make_router))):
        copy = pickle.loads(pickle.dumps(c))
        assert copy.fingerprint == c.fingerprint
        assert copy.compress(SAMPLE) == c.compress(SAMPLE)
    entries, router, fingerprint = codec.__getstate__()
    with pytest.raises(tessik.CorruptDataError, match="does not match its fingerprint"):
        tessik.Codec.__new__(tessik.Codec).__setstate__((entries.replace(b"\nthe\n", b"\nteh\n", 1), router,
                                                          fingerprint))


PICKLE_CHILD = textwrap.dedent("""
    import pickle, sys
    import tessik
    for make in (tessik.Codec, tessik.TessikCompressor, tessik.TessikDecompressor):
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1) if make is not tessik.Codec else (0, 1):
            try:
                pickle.dumps(make(), protocol)
                print(make.__name__, protocol, "pickled")
            except TypeError as exc:
                print(make.__name__, protocol, "TypeError", exc)
""")


def test_old_pickle_protocols_are_refused_without_aborting():
    # Protocols 0 and 1 once ended the interpreter (SIGABRT); a child process
    # keeps such a fault from taking the test run down with it.
    proc = subprocess.run([sys.executable, "-c", PICKLE_CHILD], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert len(lines) == 2 + 2 * (pickle.HIGHEST_PROTOCOL + 1), lines
    assert all(" TypeError " in line for line in lines), lines
    assert "cannot pickle 'tessik.Codec' object with protocol 0: use protocol 2 or higher" in lines[0]


@pytest.mark.parametrize("protocol", range(2, pickle.HIGHEST_PROTOCOL + 1))
def test_codec_pickles_on_protocol_2_and_later(protocol):
    import copy
    for c in (tessik.default_codec(), CONTEXT):
        copy_ = pickle.loads(pickle.dumps(c, protocol))
        assert (copy_.fingerprint, copy_.method) == (c.fingerprint, c.method)
        assert copy_.compress(SAMPLE) == c.compress(SAMPLE)
    assert copy.deepcopy(CONTEXT).fingerprint == CONTEXT.fingerprint


@pytest.mark.parametrize("method", ["classic", "context", "mix"])
def test_error_classes_say_what_went_wrong(method):
    codec = tessik.Codec(method=method)
    packed = codec.compress(SAMPLE)
    with pytest.raises(tessik.LimitError):
        codec.decompress_bytes(packed, len(SAMPLE.encode()) - 1)
    with pytest.raises(tessik.CorruptDataError):
        codec.decompress_bytes(packed[:1] + bytes(len(packed) + 40))


def test_saved_files_appear_whole_under_names_up_to_the_folder_limit(tmp_path):
    # The module saves through the same atomic writer as the command line: its
    # temporary name fits the folder's limit on names, so a 255-byte name works.
    path = tmp_path / ("r" * 250 + ".json")
    tessik.default_codec().save_router(path)
    assert tessik.Codec(router_path=path).router_state() == tessik.default_codec().router_state()
    tables = tmp_path / ("t" * 251 + ".bin")
    CONTEXT.save_context_tables(tables)
    assert tables.read_bytes() == CONTEXT.context_tables()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([path.name, tables.name])
