"""The file layer at its edges: threads sharing one object, bad arguments, empty, cut,
damaged, foreign and oversized files, and the error types that escape."""

import io
import random
import struct
import threading

import pytest

import tessik
from tessik import container
from tessik.container import TessikCompressor, TessikDecompressor
from tessik.errors import (AssetMismatchError, CorruptDataError, LimitError, TessikError,
                           TruncatedDataError)

SMALL = container.MIN_BLOCK_SIZE


def numbered_calls(writers, calls, size):
    """One distinct payload per (writer, call): a tag line, then filler words up to ``size``."""
    rng = random.Random(5)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta"]
    payloads = {}
    for w in range(writers):
        for k in range(calls):
            head = b"<%d.%d>\n" % (w, k)
            body = bytearray(head)
            while len(body) < size - 1:
                body += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
            payloads[w, k] = bytes(body[: size - 1]) + b"\n"
    return payloads


def split_into_calls(content, payloads):
    """Check that ``content`` is some interleaving of whole payloads, each exactly once."""
    size = len(next(iter(payloads.values())))
    assert len(content) == size * len(payloads)
    seen = set()
    for at in range(0, len(content), size):
        piece = content[at: at + size]
        key = tuple(int(x) for x in piece[1: piece.index(b">")].split(b"."))
        assert piece == payloads[key], f"torn or mixed write at byte {at}"
        seen.add(key)
    assert seen == set(payloads)


def run_threads(target, count):
    errors = []

    def guarded(k):
        try:
            target(k)
        except BaseException as exc:  # reported by the test, not lost in the thread
            errors.append(exc)

    workers = [threading.Thread(target=guarded, args=(k,)) for k in range(count)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == []


# ---------------------------------------------------------------- threads sharing one object


@pytest.mark.parametrize("threads", [1, 4])
def test_concurrent_writes_to_one_file_keep_every_call_whole(tmp_path, threads):
    payloads = numbered_calls(10, 5, 20_000)
    path = tmp_path / "shared.tsk"
    with tessik.TessikFile(path, "wb", threads=threads, block_size=8 * SMALL, level=1) as f:
        run_threads(lambda w: [f.write(payloads[w, k]) for k in range(5)], 10)
    split_into_calls(tessik.open(path).read(), payloads)


def test_concurrent_compress_calls_on_one_compressor_stay_whole():
    payloads = numbered_calls(2, 20, 3000)
    comp = TessikCompressor(1, threads=4, block_size=2 * SMALL)
    out = []
    lock = threading.Lock()

    def feed(w):
        for k in range(20):
            with lock:  # keeps the output in the order the calls ran in
                out.append(comp.compress(payloads[w, k]))

    run_threads(feed, 2)
    split_into_calls(container.decompress_tsk(b"".join(out) + comp.flush()), payloads)


def test_concurrent_reads_return_every_line_once_and_whole():
    lines = [b"line %05d of the shared file, read by many threads\n" % i for i in range(3000)]
    packed = container.compress_tsk(b"".join(lines), threads=2)
    f = tessik.open(io.BytesIO(packed), threads=3)
    got = [[] for _ in range(6)]

    def read(k):
        while line := f.readline():
            got[k].append(line)

    run_threads(read, 6)
    assert sorted(line for part in got for line in part) == lines


def test_concurrent_decompress_calls_return_the_content_once():
    data = numbered_calls(1, 30, 2000)
    raw = b"".join(data.values())
    decomp = TessikDecompressor(threads=2)
    decomp.decompress(container.compress_tsk(raw), 0)
    pieces = []

    def drain(_):
        while True:
            try:
                pieces.append(decomp.decompress(b"", 777))
            except EOFError:
                return

    run_threads(drain, 4)
    assert sum(map(len, pieces)) == len(raw) and decomp.eof


# ---------------------------------------------------------------- arguments


BAD_ARGUMENTS = [
    (dict(level=10), ValueError), (dict(level=10**30), ValueError), (dict(level="5"), TypeError),
    (dict(level=True), TypeError), (dict(threads=0), ValueError), (dict(threads=2.0), TypeError),
    (dict(method="bogus"), ValueError), (dict(codec=42), TypeError),
    (dict(max_block_size=2**20), ValueError), (dict(blocks=range(2)), ValueError),
]


@pytest.mark.parametrize("mode", ["wb", "xb", "ab", "wt"])
@pytest.mark.parametrize("kwargs, error", BAD_ARGUMENTS, ids=lambda v: str(v))
def test_bad_arguments_leave_the_file_alone(tmp_path, mode, kwargs, error):
    old = tmp_path / "old.tsk"
    old.write_bytes(b"precious")
    new = tmp_path / "new.tsk"
    with pytest.raises(error):
        tessik.open(old if mode != "xb" else new, mode, **kwargs)
    assert old.read_bytes() == b"precious" and not new.exists()


@pytest.mark.parametrize("call, error", [
    (lambda: TessikDecompressor(42), TypeError),
    (lambda: tessik.open(io.BytesIO(), codec=42), TypeError),
    (lambda: tessik.open(io.BytesIO(), threads=-1), ValueError),
    (lambda: tessik.open(io.BytesIO(), max_block_size=10), ValueError),
    (lambda: tessik.open(io.BytesIO(), blocks=range(0, 9, 2)), ValueError),
    (lambda: tessik.open(io.BytesIO(), blocks=[1]), TypeError),
    (lambda: TessikDecompressor().decompress(b"", 2**70), ValueError),
    (lambda: TessikDecompressor().decompress(b"", 1.5), TypeError),
    (lambda: tessik.compress_tsk(b"x", codec=42), TypeError),
    (lambda: tessik.decompress_tsk(b"x", codec="abc"), TypeError),
    (lambda: TessikCompressor(True), TypeError),
])
def test_bad_reader_arguments(call, error):
    with pytest.raises(error):
        call()


def test_huge_read_sizes_mean_everything():
    packed = container.compress_tsk(b"some text\n" * 100)
    assert tessik.open(io.BytesIO(packed)).read(2**70) == b"some text\n" * 100


# ---------------------------------------------------------------- empty, cut, foreign, damaged


@pytest.fixture(scope="module")
def five_blocks():
    raw = b"".join(b"%d: the fifth block holds the end of it all\n" % i for i in range(5 * 30))
    packed = _pack(raw)
    assert len(frame_offsets(packed)) >= 5
    return raw, packed


def _pack(raw):
    comp = TessikCompressor(1, threads=1, block_size=SMALL)
    return comp.compress(raw) + comp.flush()


def frame_offsets(packed):
    """Byte offsets of each block frame."""
    offsets, pos = [], container.HEADER_SIZE
    while packed[pos] == container.TAG_BLOCK:
        offsets.append(pos)
        pos += container.BLOCK_FRAME_SIZE + struct.unpack_from("<I", packed, pos + 6)[0]
    return offsets


def read_file(data, **kwargs):
    with tessik.open(io.BytesIO(data), **kwargs) as f:
        return f.read()


@pytest.mark.parametrize("reader", [read_file, tessik.decompress_tsk,
                                    lambda d: container.scan(io.BytesIO(d))],
                         ids=["open", "decompress_tsk", "scan"])
@pytest.mark.parametrize("cut", ["empty", "header", "block", "end"])
def test_empty_and_cut_files_are_truncated(five_blocks, reader, cut):
    _, packed = five_blocks
    data = {"empty": b"", "header": packed[:10], "block": packed[:frame_offsets(packed)[2] + 30],
            "end": packed[:-1]}[cut]
    if cut == "empty" and reader is tessik.decompress_tsk:
        assert reader(data) == b""  # the one-shot function keeps b"" <-> b""
        return
    with pytest.raises(TruncatedDataError) as info:
        reader(data)
    assert isinstance(info.value, EOFError)


@pytest.mark.parametrize("data", [b"hello", b"\x89TSX" + b"\0" * 40, b"\0" * 100_000])
def test_not_a_container_is_refused_from_its_first_bytes(data):
    for reader in (read_file, tessik.decompress_tsk, TessikDecompressor().decompress):
        with pytest.raises(CorruptDataError, match="^not a .tsk file"):
            reader(data)


def test_trailing_bytes_after_the_end_mark_are_refused(five_blocks):
    raw, packed = five_blocks
    assert read_file(packed + packed) == raw + raw
    for reader in (read_file, tessik.decompress_tsk):
        with pytest.raises(CorruptDataError, match="after the end mark"):
            reader(packed + b"\n")


class CountingReader(io.RawIOBase):
    """``size`` bytes: ``head``, then zeros; counts what was read."""

    def __init__(self, size, head=b""):
        self.size, self.pos, self.head = size, 0, head

    def readable(self):
        return True

    def readinto(self, b):
        n = min(len(b), self.size - self.pos)
        chunk = self.head[self.pos: self.pos + n]
        b[:n] = chunk + b"\0" * (n - len(chunk))
        self.pos += n
        return n


def test_large_non_container_is_refused_after_a_bounded_read():
    # Zeros are no bare stream: refused from the first bytes.
    source = CountingReader(10 * container.MAX_BARE_STREAM)
    with pytest.raises(CorruptDataError, match="^not a .tsk file"):
        container.decompress_bare_file(source)
    assert source.pos == container.BARE_STREAM_PROBE
    # What starts like a bare stream is read up to the limit, and no further.
    head = tessik.default_codec().compress(b"an old bare stream\n" * 100)[:container.BARE_STREAM_PROBE]
    source = CountingReader(10 * container.MAX_BARE_STREAM, head)
    with pytest.raises(CorruptDataError, match="not a .tsk file.*larger than"):
        container.decompress_bare_file(source)
    assert source.pos == container.MAX_BARE_STREAM + 1
    with pytest.raises(CorruptDataError, match="^not a .tsk file"):
        tessik.open(CountingReader(10**9)).read()
    with pytest.raises(TruncatedDataError):
        container.decompress_bare_file(io.BytesIO(b""))
    bare = tessik.default_codec().compress(b"an old bare stream\n")
    assert container.decompress_bare_file(io.BytesIO(bare)) == b"an old bare stream\n"


def damaged_block(packed, index):
    damaged = bytearray(packed)
    damaged[frame_offsets(packed)[index] + container.BLOCK_FRAME_SIZE + 3] ^= 0x10
    return bytes(damaged)


@pytest.mark.parametrize("threads", [1, 3])
def test_after_a_damaged_block_every_call_raises_the_same_error(five_blocks, threads):
    raw, packed = five_blocks
    damaged = damaged_block(packed, 1)
    decomp = TessikDecompressor(threads=threads)
    with pytest.raises(CorruptDataError) as first:
        decomp.decompress(damaged)
    for _ in range(2):
        with pytest.raises(CorruptDataError) as again:
            decomp.decompress(b"")
        assert again.value is first.value
    assert not decomp.eof
    # The file reader: a loop that catches the error gets no text after the hole.
    f = tessik.open(io.BytesIO(damaged), threads=threads)
    text, errors = b"", []
    for _ in range(20):
        try:
            text += f.read(100)
        except Exception as exc:  # whatever escapes must be one of ours
            errors.append(exc)
    assert errors and all(type(e) is CorruptDataError for e in errors)
    assert len({id(e) for e in errors}) == 1
    assert raw.startswith(text) and len(text) < len(raw) // 2


def test_other_assets_error_names_the_fingerprint(make_router, five_blocks):
    other = tessik.Codec(router_path=make_router(lambda a, b, c: 1 + (a + 2 * b + c) % 4))
    raw, _ = five_blocks
    packed = tessik.compress_tsk(raw, codec=other)
    for reader in (read_file, tessik.decompress_tsk):
        with pytest.raises(AssetMismatchError, match=f"^a .tsk file made with other assets: needs "
                                                     f"fingerprint {other.fingerprint}"):
            reader(packed)
    assert read_file(packed, codec=other) == raw


# ---------------------------------------------------------------- the reader's memory limit


def test_blocks_above_max_block_size_are_refused_naming_the_option():
    comp = TessikCompressor(1, block_size=container.MAX_BLOCK_SIZE)
    packed = comp.compress(b"small text, large blocks\n") + comp.flush()
    readers = [read_file, tessik.decompress_tsk, lambda d: TessikDecompressor().decompress(d)]
    for reader in readers:
        with pytest.raises(LimitError, match="max_block_size"):
            reader(packed)
    assert read_file(packed, max_block_size=container.MAX_BLOCK_SIZE) == b"small text, large blocks\n"
    assert tessik.decompress_tsk(packed, max_block_size=2**26) == b"small text, large blocks\n"
    assert TessikDecompressor(max_block_size=2**26).decompress(packed) == b"small text, large blocks\n"
    # Refused from the header alone, before any block arrives.
    with pytest.raises(LimitError, match="max_block_size=1024"):
        TessikDecompressor(max_block_size=SMALL).decompress(TessikCompressor(block_size=2 * SMALL).compress(b"x"))


# ---------------------------------------------------------------- file-object conventions


def test_name_and_mode_like_the_standard_library(tmp_path):
    path = tmp_path / "n.tsk"
    with tessik.open(path, "wb") as f:
        assert f.name == str(path) and f.mode == "wb"
    with tessik.open(str(path), "ab") as f:
        assert f.mode == "wb"
    with tessik.open(path) as f:
        assert f.name == str(path) and f.mode == "rb"
    with pytest.raises(ValueError):
        f.name
    with pytest.raises(AttributeError):
        tessik.open(io.BytesIO(), "wb").name


def test_only_our_error_types_escape_on_random_damage(five_blocks):
    _, packed = five_blocks
    rng = random.Random(3)
    for _ in range(200):
        damaged = bytearray(packed)
        for _ in range(rng.randint(1, 3)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        cut = bytes(damaged[: rng.randint(0, len(damaged))]) if rng.random() < 0.3 else bytes(damaged)
        for reader in (read_file, tessik.decompress_tsk, lambda d: container.scan(io.BytesIO(d)),
                       lambda d: read_file(d, threads=3)):
            try:
                reader(cut)
            except TessikError:
                pass


class BrokenCodec:
    """The default codec whose engine calls fail with errors that are not ours."""

    def __init__(self, error):
        self.inner = tessik.default_codec()
        self.fingerprint = self.inner.fingerprint
        self.error = error

    def compress(self, data, level=None):
        raise self.error("the engine gave up")

    def decompress_bytes(self, data, max_length=None):
        raise self.error("the engine gave up")


@pytest.mark.parametrize("error", [RuntimeError, IndexError, KeyError])
@pytest.mark.parametrize("threads", [1, 2])
def test_engine_failures_become_our_error_and_stay(five_blocks, error, threads):
    raw, packed = five_blocks
    codec = BrokenCodec(error)
    attempts = {
        "TessikCompressor": (TessikCompressor(codec=codec, threads=threads, block_size=SMALL),
                             lambda obj: obj.compress(raw)),
        "TessikDecompressor": (TessikDecompressor(codec, threads=threads), lambda obj: obj.decompress(packed)),
        "TessikFile": (tessik.open(io.BytesIO(packed), codec=codec, threads=threads),
                       lambda obj: obj.read(10)),
    }
    for name, (obj, call) in attempts.items():
        with pytest.raises(TessikError) as first:
            call(obj)
        with pytest.raises(TessikError) as again:
            call(obj)
        assert again.value is first.value, name


@pytest.mark.parametrize("method", [None, "classic", "context"])
@pytest.mark.parametrize("threads", [1, 3])
def test_one_shot_functions(five_blocks, method, threads):
    raw, _ = five_blocks
    packed = tessik.compress_tsk(raw * 10, 1, method=method, threads=threads)
    assert tessik.decompress_tsk(packed, threads=threads) == raw * 10
    methods = {b.method for s in container.scan(io.BytesIO(packed)) for b in s.blocks}
    assert methods == {container.METHOD_NUMBERS[method or "classic"]}
    assert tessik.decompress_tsk(b"") == b"" and container.decompress is tessik.decompress_tsk
