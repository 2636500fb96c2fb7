"""The context method: round trips, damaged streams, limits, assets and fingerprints."""

import hashlib
import random
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import tessik
from conftest import CORPUS_DIR
from test_stable_output import synthetic_text

SAMPLE = "USER: I want to make a restaurant reservation for 2 people at half past 11.\nSYSTEM: Sure!"
CONTEXT = tessik.Codec(method="context")


@pytest.fixture(scope="module")
def ctx():
    return CONTEXT


# ---------------------------------------------------------------- round trips

EDGE_TEXTS = {
    "empty": "",
    "one space": " ",
    "only whitespace": " \n\t\r\x0b\x0c  ",
    "leading whitespace": "\n\n  Hello",
    "no trailing spacing": "end.",
    "trailing newline": "end.\n",
    "trailing spaces": "end   ",
    "casings": "the The THE tHe McDonald iPhone New York NEW YORK",
    "repeats (copies)": "the cat sat on the mat. " * 40,
    "digits and punctuation": "408-247-8880 at 11:30 am; $12.50 (approx.) -- ok?!",
    "non-ascii": "naïve café — Grüße, 東京 🙂",
    "long token": "x" * 40000 + " y",
    "long spacing": "a" + " " * 40000 + "b",
    "spacings of many kinds": "".join(f"w{i}" + " \t"[i % 2] * (1 + i % 7) + "\n" * (i % 3) for i in range(300)),
    # A word outside the vocabulary, and spacings outside the alphabet, met
    # again in other forms (casing, spacing, neighbour) after their first.
    "spelled-out words and spacings in many forms": "".join(
        ["qzxvk", "Qzxvk", "QZXVK", "wubbleplex"][i % 4] + [" \t ", "\t\t\t", " ", ", \t "][(i // 4) % 4]
        for i in range(64)
    ),
}


@pytest.mark.parametrize("text", EDGE_TEXTS.values(), ids=EDGE_TEXTS.keys())
def test_edge_texts(ctx, text):
    packed = ctx.compress(text)
    assert ctx.decompress(packed) == text
    assert (packed == b"") == (text == "")
    assert ctx.compress(text) == packed  # deterministic


def test_repeated_runs_are_copied(ctx):
    # Made-up words cost many bits each in the word models, so only copies
    # keep a repeat cheap; runs of four and five tokens again, the last one
    # ending the text, must come back too.
    rng = random.Random(5)
    words = ["".join(rng.choice("bcdfghjklmnpqrstvwz") for _ in range(rng.randint(4, 9))) for _ in range(600)]
    once = " ".join(words) + "\n"
    single = len(ctx.compress(once))
    assert len(ctx.compress(once * 2)) < single + 40
    text = once + " ".join(words[100:104]) + ". " + " ".join(words[300:305])
    assert ctx.decompress(ctx.compress(text)) == text


def test_spacing_alphabet_overflow(ctx):
    # More distinct spacings than the per-text alphabet holds (4096): the
    # rest stay spelled out.
    spacings = [format(i, "013b").replace("0", " ").replace("1", "\t") for i in range(5000)]
    text = "".join(f"w{s}" for s in spacings) + "".join(f"v{s}" for s in spacings[:50])
    assert ctx.decompress(ctx.compress(text)) == text


def test_bytes_that_are_not_utf8(ctx):
    data = b"caf\xe9 \xff\xfe text \x80 \x00 end"
    assert ctx.decompress_bytes(ctx.compress(data)) == data


def test_dev_corpus_round_trip(ctx, dev_file):
    data = dev_file.read_bytes()
    packed = ctx.compress(data)
    assert ctx.decompress_bytes(packed) == data
    assert len(packed) < len(tessik.Codec().compress(data))


def test_dev_lines_round_trip_each_alone(ctx, dev_texts):
    rng = random.Random(3)
    for text in dev_texts:
        lines = text.splitlines(keepends=rng.random() < 0.5)
        for line in rng.sample(lines, min(200, len(lines))):
            assert ctx.decompress(ctx.compress(line)) == line


def test_short_messages_beat_classic(ctx):
    classic = tessik.Codec()
    for msg in SAMPLE.splitlines():
        assert len(ctx.compress(msg)) < len(classic.compress(msg))


# ---------------------------------------------------------------- methods side by side

def test_classic_stays_the_default(ctx):
    classic = tessik.Codec(method="classic")
    assert tessik.Codec().method == classic.method == tessik.default_codec().method == "classic"
    assert ctx.method == "context"
    assert classic.compress(SAMPLE) == tessik.compress(SAMPLE) == tessik.Codec().compress(SAMPLE)
    assert classic.fingerprint == tessik.Codec().fingerprint
    assert ctx.compress(SAMPLE) != classic.compress(SAMPLE)
    assert "method=context" in repr(ctx)


@pytest.mark.parametrize("method, error", [("ppm", ValueError), ("", ValueError), (1, TypeError), (None, TypeError)])
def test_bad_method(method, error):
    with pytest.raises(error):
        tessik.Codec(method=method)


def test_streams_of_the_other_method_never_crash(ctx):
    classic = tessik.Codec()
    texts = [SAMPLE, "hello world", "a b c d e f g " * 20]
    for text in texts:
        for packed, reader in ((ctx.compress(text), classic), (classic.compress(text), ctx)):
            try:
                reader.decompress_bytes(packed, max_length=100_000)
            except ValueError:
                pass


# ---------------------------------------------------------------- damaged streams

def decode_or_refuse(codec, data, limit):
    """Decompress damaged data: a ValueError or some bytes, never anything else."""
    try:
        out = codec.decompress_bytes(data, max_length=limit)
    except ValueError:
        return None
    assert len(out) <= limit
    return out


def test_truncated_streams(ctx):
    for text in (SAMPLE, EDGE_TEXTS["repeats (copies)"], EDGE_TEXTS["casings"]):
        packed = ctx.compress(text)
        refused = 0
        for cut in range(len(packed)):
            refused += decode_or_refuse(ctx, packed[:cut], 10 * len(text)) is None
        assert refused >= len(packed) - 8  # only the last few bytes can be lost unnoticed


def test_flipped_and_appended_bytes(ctx):
    rng = random.Random(11)
    packed = ctx.compress(SAMPLE)
    for pos in range(len(packed)):
        for bit in (1, 0x80, rng.randrange(1, 256)):
            damaged = bytearray(packed)
            damaged[pos] ^= bit
            decode_or_refuse(ctx, bytes(damaged), 10 * len(SAMPLE))
    # Bytes after the end: refused, except a few that land where the decoder
    # reads zeros (any value there codes the same text).
    for extra in (b"\x00", b"\x00" * 3, b"junk" * 2, rng.randbytes(40)):
        assert decode_or_refuse(ctx, packed + extra, 10 * len(SAMPLE)) is None
    decode_or_refuse(ctx, packed + b"\x01", 10 * len(SAMPLE))


def test_random_streams(ctx):
    rng = random.Random(5)
    for size in list(range(1, 40)) * 40 + [200, 1000, 5000] * 5:
        decode_or_refuse(ctx, rng.randbytes(size), 1 << 16)


# ---------------------------------------------------------------- max_length

def test_max_length_is_a_hard_limit(ctx):
    text = SAMPLE * 30
    packed = ctx.compress(text)
    size = len(text.encode())
    assert ctx.decompress(packed, max_length=size) == text
    for limit in (0, 1, size // 2, size - 1):
        with pytest.raises(ValueError, match="max_length"):
            ctx.decompress(packed, max_length=limit)
    with pytest.raises(ValueError, match="max_length"):
        ctx.decompress(ctx.compress("   \n"), max_length=3)


# The expanding stream under an address limit is tested for both methods in test_codec.py.


# ---------------------------------------------------------------- assets and priming

def test_built_in_tables_are_primed_and_named(ctx):
    tables = ctx.context_tables()
    assert tables.startswith(b"tessik context tables ")
    assert ctx.fingerprint != tessik.Codec().fingerprint
    script = "import tessik; print(tessik.Codec(method='context').fingerprint)"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert out.strip() == ctx.fingerprint
    with pytest.raises(ValueError):
        tessik.Codec().context_tables()


def test_priming_pays_on_short_texts(ctx, write_wordlist):
    # The built-in tables fit the built-in word list only: another list is
    # unprimed, round-trips all the same, and codes short texts larger.
    from pathlib import Path
    words = (Path(__file__).resolve().parents[1] / "assets" / "wordlist.txt").read_text().splitlines()
    unprimed = tessik.Codec(write_wordlist(words[:-1]), method="context")
    assert unprimed.context_tables() == b""
    assert unprimed.decompress(unprimed.compress(SAMPLE)) == SAMPLE
    assert len(ctx.compress(SAMPLE)) < len(unprimed.compress(SAMPLE))


def test_train_primes_on_the_users_corpus(ctx):
    corpus = ("Ticket 4411: the flux capacitor reports error E-77 on deck nine. " * 30 + "\n") * 20
    trained = ctx.train(corpus)
    assert trained.method == "context"
    assert trained.fingerprint not in (ctx.fingerprint, tessik.Codec().train(corpus).fingerprint)
    assert trained.train(corpus).fingerprint == trained.fingerprint
    msg = "Ticket 4412: the flux capacitor reports error E-77 on deck nine."
    assert trained.decompress(trained.compress(msg)) == msg
    assert len(trained.compress(msg)) < len(ctx.compress(msg))
    # Another codec's stream does not decode to the text.
    assert decode_or_refuse(ctx, trained.compress(msg), 10_000) != msg.encode()


def test_counting_knobs_reach_the_tables(ctx, tmp_path):
    # The asset builder's counting: its defaults are train's, and looser
    # pruning keeps more of the same corpus, in tables that load and code.
    rng = random.Random(1)
    words = "the a capacitor deck reports error on of ticket nine and ship crew".split()
    corpus = "".join(" ".join(rng.choice(words) for _ in range(12)) + ".\n" for _ in range(300))
    count = tessik.tessik._count_context_tables
    default = count(ctx, corpus)
    assert default == ctx.train(corpus).context_tables()
    looser = count(ctx, corpus, min_count_order1=2, min_count_order2=2, max_successors=4096,
                   extra_min_count=2, word_min_count=2)
    tighter = count(ctx, corpus, max_successors=1, max_extra_keys=1)
    assert len(tighter) < len(default) < len(looser)
    path = tmp_path / "looser.bin"
    path.write_bytes(looser)
    codec = tessik.Codec(method="context", tables_path=path)
    assert codec.context_tables() == looser
    assert codec.decompress(codec.compress(SAMPLE)) == SAMPLE


@pytest.mark.skipif(not (CORPUS_DIR / "train").is_dir(), reason="no training corpus")
def test_default_pruning_rebuilds_the_built_in_asset(tmp_path):
    repo = Path(__file__).resolve().parents[1]
    out = tmp_path / "tables.bin.xz"
    subprocess.run([sys.executable, str(repo / "tools" / "assets" / "build_context_tables.py"),
                    "--corpus", str(CORPUS_DIR / "train"), "--out", str(out)], check=True, capture_output=True)
    assert out.read_bytes() == (repo / "assets" / "context_tables.bin.xz").read_bytes()


def test_saved_tables_load_into_a_new_codec(ctx, tmp_path, write_wordlist):
    trained = ctx.train("Ticket 4411: the flux capacitor reports error E-77 on deck nine.\n" * 400)
    path, router = tmp_path / "tables.bin", tmp_path / "router.json"
    trained.save_context_tables(path)
    trained.save_router(router)
    # The tables and the router saved together make the same codec again.
    loaded = tessik.Codec(router_path=router, method="context", tables_path=path)
    assert loaded.fingerprint == trained.fingerprint
    assert loaded.compress(SAMPLE) == trained.compress(SAMPLE)
    tables_only = tessik.Codec(method="context", tables_path=path)
    assert tables_only.context_tables() == trained.context_tables()
    assert tables_only.decompress(tables_only.compress(SAMPLE)) == SAMPLE

    from pathlib import Path
    words = (Path(__file__).resolve().parents[1] / "assets" / "wordlist.txt").read_text().splitlines()
    damaged = tmp_path / "damaged.bin"
    damaged.write_bytes(path.read_bytes()[:-7])
    cases = [
        (dict(vocab_path=write_wordlist(words[:-1]), tables_path=path), ValueError),  # another word list
        (dict(tables_path=damaged), ValueError),
        (dict(tables_path=tmp_path / "missing.bin"), FileNotFoundError),
    ]
    for kwargs, error in cases:
        with pytest.raises(error):
            tessik.Codec(method="context", **kwargs)
    with pytest.raises(ValueError):
        tessik.Codec(tables_path=path)
    with pytest.raises(ValueError):
        tessik.Codec().save_context_tables(tmp_path / "classic.bin")
    assert not (tmp_path / "classic.bin").exists()


class _TableReader:
    """Reads the varints of serialized context tables from `pos` on."""

    def __init__(self, data: bytes, pos: int):
        self.data, self.pos = data, pos

    def varint(self) -> int:
        value = shift = 0
        while True:
            byte = self.data[self.pos]
            self.pos += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value

    def skip_strings(self, count: int) -> None:
        for _ in range(count):
            length = self.varint()
            self.pos += length


def test_tables_with_a_spacing_row_out_of_order_are_refused(ctx, tmp_path):
    # A word's spacing counts must come in increasing order (the method
    # walks them along with the alphabet): tables that break it are refused.
    tables = bytearray(ctx.context_tables())
    r = _TableReader(bytes(tables), tables.index(b"\n") + 1)
    r.varint(), r.varint()  # vocabulary size and hash
    spacings = r.varint()
    r.skip_strings(spacings)
    r.skip_strings(r.varint())  # extra keys
    for _ in range(4 * 4 + 4 * spacings + 5 * 256):  # class counts
        r.varint()
    for _ in range(r.varint()):  # word casing rows: symbol, four counts
        r.varint()
        r.pos += 4
    for _ in range(r.varint()):  # word spacing rows: symbol, n, n pairs
        r.varint()
        n = r.varint()
        if n >= 2:
            break
        r.pos += 2 * n
    assert n >= 2
    first = r.pos
    tables[first:first + 4] = tables[first + 2:first + 4] + tables[first:first + 2]
    path = tmp_path / "swapped.bin"
    path.write_bytes(bytes(tables))
    with pytest.raises(ValueError, match="spacing list out of order"):
        tessik.Codec(method="context", tables_path=path)
    # The same bytes in order load.
    path.write_bytes(ctx.context_tables())
    assert tessik.Codec(method="context", tables_path=path).context_tables() == ctx.context_tables()


def test_threads_share_one_context_codec(ctx, dev_texts):
    texts = [t[:30000] for t in dev_texts] + [SAMPLE] * 20
    expected = [ctx.compress(t) for t in texts]
    failures = []

    def work():
        for t, want in zip(texts, expected):
            got = ctx.compress(t)
            if got != want or ctx.decompress(got) != t:
                failures.append(t[:20])

    threads = [threading.Thread(target=work) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures


# ---------------------------------------------------------------- the container

def test_container_records_the_method_and_readers_follow_it(ctx, tmp_path):
    from tessik import container
    text = (SAMPLE + "\n") * 200
    paths = {}
    for method in ("classic", "context"):
        paths[method] = tmp_path / f"{method}.tsk"
        with tessik.open(paths[method], "wt", method=method, encoding="utf-8", newline="") as f:
            f.write(text)
    for method, path in paths.items():
        with open(path, "rb") as f:
            (stream,) = container.scan(f)
        assert {b.method for b in stream.blocks} == {container.METHOD_NUMBERS[method]}
        assert stream.fingerprint == tessik.Codec().with_method(method).fingerprint
        # Any reader picks the decoder from the block, whichever method its codec has.
        for reader in (None, tessik.Codec(), ctx):
            with tessik.open(path, "rt", codec=reader, encoding="utf-8", newline="") as f:
                assert f.read() == text
    assert paths["context"].stat().st_size < paths["classic"].stat().st_size
    with pytest.raises(ValueError, match="only used when writing"):
        tessik.open(paths["context"], "rb", method="context")
    with pytest.raises(ValueError, match="method"):
        tessik.open(tmp_path / "x.tsk", "wb", method="lzma")


def test_container_refuses_a_block_relabelled_with_another_method(ctx):
    from tessik import container
    data = SAMPLE.encode() * 10
    packed = bytearray(container.compress(data, codec=ctx))
    assert container.decompress(bytes(packed), codec=tessik.Codec()) == data
    # Relabel the block as classic and fix its frame check: a stream may hold
    # blocks of several methods, so it is decoded as classic and refused.
    at = container.HEADER_SIZE
    packed[at + 1] = container.METHOD_BARE_STREAM
    fields = bytes(packed[at: at + container._BLOCK.size])
    packed[at + container._BLOCK.size: at + container.BLOCK_FRAME_SIZE] = container._check(fields)
    with pytest.raises(tessik.CorruptDataError, match="damaged .tsk data in block 0"):
        container.decompress(bytes(packed))
    # A trained context codec's files need that codec.
    trained = ctx.train("some corpus text for the tables\n" * 50)
    with pytest.raises(ValueError, match="other assets"):
        container.decompress(container.compress(data, codec=trained), codec=tessik.Codec())


def test_cli_method_context(tmp_path):
    from test_cli import run
    src = tmp_path / "msg.txt"
    src.write_text((SAMPLE + "\n") * 50, encoding="utf-8")
    for method in ("classic", "context"):
        out = tmp_path / f"{method}.tsk"
        proc = run("compress", src, "--method", method, "-o", out, cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
        back = tmp_path / f"{method}.txt"
        proc = run("decompress", out, "-o", back, cwd=tmp_path)
        assert proc.returncode == 0, proc.stderr
        assert back.read_bytes() == src.read_bytes()
    assert (tmp_path / "context.tsk").stat().st_size < (tmp_path / "classic.tsk").stat().st_size
    assert run("compress", src, "--method", "zip", cwd=tmp_path).returncode != 0


def test_context_codec_pickles(ctx):
    import pickle
    for codec in (ctx, ctx.train("pickled corpus text\n" * 40)):
        copy = pickle.loads(pickle.dumps(codec))
        assert (copy.method, copy.fingerprint) == (codec.method, codec.fingerprint)
        assert copy.decompress(codec.compress(SAMPLE)) == SAMPLE


# ---------------------------------------------------------------- stored bytes
# The method's bytes with the built-in tables, so that no change alters them
# by accident: a speed-up must leave them as they are. A change of the
# tables, of the format or of the encoder's choices (how it finds copies)
# changes them on purpose; say so when updating. Streams written before such
# a change must still decode: see test_streams_of_an_earlier_encoder.

def sha_and_size(packed):
    return hashlib.sha256(packed).hexdigest(), len(packed)


@pytest.mark.parametrize("seed, n, sha, size", [
    (1, 50, "5439eaeda982345887334fbdffba3ef3256cc6ae325787395e116ba8c77c526d", 110),
    (2, 2000, "6caa4ee74288720ee2806be246c7efdf0e0f33f5c022ddd325162a44629e11a1", 3124),
    (3, 20000, "c4f0752db35b3ceab70ad5c051718566b6f0a4faaa3778609aa632979070470d", 26080),
])
def test_stored_bytes_of_synthetic_texts(ctx, seed, n, sha, size):
    assert sha_and_size(ctx.compress(synthetic_text(seed, n))) == (sha, size)


def test_streams_of_an_earlier_encoder(ctx):
    # Written before the encoder looked for copies by runs of four tokens:
    # the decoder reads whatever choices an encoder made.
    stored = (Path(__file__).parent / "data" / "context-synthetic-2-2000.tsk").read_bytes()
    assert stored != ctx.compress(synthetic_text(2, 2000))
    assert ctx.decompress(stored) == synthetic_text(2, 2000)
