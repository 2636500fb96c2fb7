"""The .tsk container and its file API: round trips, damage, other assets, forged headers, threads."""

import io
import random
import struct
import threading
import time
import tracemalloc

import pytest
import xxhash

import tessik
from tessik import container
from tessik.container import TessikCompressor, TessikDecompressor

SMALL_BLOCK = container.MIN_BLOCK_SIZE
TEXT = ("It is a truth universally acknowledged, that a single man in possession of a good "
        "fortune, must be in want of a wife.\nHowever little known the feelings or views of "
        "such a man may be on his first entering a neighbourhood, this truth is so well fixed "
        "in the minds of the surrounding families, that he is considered as the rightful "
        "property of some one or other of their daughters. Señor, “quotes” and 日本語.\n")


def pack(data, block_size=SMALL_BLOCK, threads=1, chunk=None, codec=None, level=None):
    # Classic blocks unless a codec is given: these tests damage and count their bytes.
    comp = TessikCompressor(level, codec, method=None if codec else "classic", threads=threads,
                            block_size=block_size)
    chunk = chunk or max(len(data), 1)
    parts = [comp.compress(data[i:i + chunk]) for i in range(0, len(data), chunk)]
    return b"".join(parts) + comp.flush()


def unpack_in_pieces(packed, piece, max_length, threads=1):
    """Feed ``packed`` in pieces as a reader would; returns the output and what was left over."""
    decomp = TessikDecompressor(threads=threads)
    out = []
    pos = 0
    while not decomp.eof:
        if decomp.needs_input:
            assert pos < len(packed), "wants input although all was given"
            piece_data, pos = packed[pos:pos + piece], pos + piece
        else:
            piece_data = b""
        out.append(decomp.decompress(piece_data, max_length))
        assert max_length < 0 or len(out[-1]) <= max_length
    return b"".join(out), decomp.unused_data + packed[pos:]


# ---------------------------------------------------------------- round trips


def test_round_trip_dev_file_through_open(dev_file, tmp_path):
    raw = dev_file.read_bytes()
    path = tmp_path / "f.tsk"
    with tessik.open(path, "wb", threads=2) as f:
        for i in range(0, len(raw), 100_000):
            f.write(raw[i:i + 100_000])
    with tessik.open(path, "rb", threads=2) as f:
        assert f.read() == raw
    # Small blocks: many cuts, each at a line end or space, give the same bytes back.
    packed = pack(raw, block_size=64 * 1024, threads=2, chunk=50_000)
    assert container.decompress(packed, threads=2) == raw


@pytest.mark.parametrize("piece, max_length", [(1, -1), (7, 3), (1000, 1), (10**6, 100), (50, 0)])
def test_decompressor_pieces_and_max_length(piece, max_length):
    data = (TEXT * 12).encode()
    packed = pack(data) + b"trailing"
    if max_length == 0:
        decomp = TessikDecompressor()
        assert decomp.decompress(packed, 0) == b"" and not decomp.eof
        assert decomp.decompress(b"") == data and decomp.eof
        return
    out, rest = unpack_in_pieces(packed, piece, max_length, threads=2 if piece > 100 else 1)
    assert out == data and rest == b"trailing"
    decomp = TessikDecompressor()
    decomp.decompress(packed)
    assert decomp.eof and decomp.unused_data == b"trailing"
    with pytest.raises(EOFError):
        decomp.decompress(b"x")


def test_cuts_prefer_line_ends_then_spaces_then_whole_characters():
    lines = b"short line\n" * 200
    assert lines[:container.cut_point(lines, 1024)].endswith(b"\n")
    words = b"word " * 400
    assert words[:container.cut_point(words, 1024)].endswith(b" ")
    wide = "日" * 1000
    raw = wide.encode()
    end = container.cut_point(raw, 1024)
    assert end <= 1024 and raw[:end].decode() == wide[: end // 3]


def test_empty_input_and_appended_streams(tmp_path):
    path = tmp_path / "a.tsk"
    with tessik.open(path, "wb"):
        pass
    assert tessik.open(path).read() == b""
    with tessik.open(path, "ab") as f:
        f.write(b"first ")
    with tessik.open(path, "at", encoding="utf-8") as f:
        f.write("second\r\n")
    with tessik.open(path, "rt", encoding="utf-8", newline="") as f:
        assert f.read() == "first second\r\n"
    (tmp_path / "empty.tsk").write_bytes(b"")  # never written by tessik: a cut file
    with pytest.raises(tessik.TruncatedDataError):
        tessik.open(tmp_path / "empty.tsk").read()


def test_file_object_api(tmp_path):
    raw = (TEXT * 30).encode()
    buf = io.BytesIO()
    with tessik.TessikFile(buf, "w", threads=2) as f:
        assert f.writable() and not f.readable()
        assert f.write(memoryview(raw)) == len(raw)
        assert f.tell() == len(raw)
    assert not buf.closed  # a file object passed in stays open
    buf.seek(0)
    with tessik.open(buf) as f:
        assert f.readline() == raw[: raw.index(b"\n") + 1]
        f.seek(100)
        assert f.read(10) == raw[100:110] and f.tell() == 110
        f.seek(5)
        assert f.read(5) == raw[5:10]
        f.seek(-3, io.SEEK_END)
        assert f.read() == raw[-3:]
    with pytest.raises(ValueError):
        f.read()
    path = tmp_path / "x.tsk"
    path.write_bytes(b"old")
    with pytest.raises(FileExistsError):
        tessik.open(path, "xb")
    for bad in ("rw", "rbt", "r+"):
        with pytest.raises(ValueError):
            tessik.open(path, bad)
    with pytest.raises(ValueError):
        tessik.open(path, "rb", encoding="utf-8")


@pytest.mark.parametrize("level", [None, 1, 5, 9])
def test_level_reaches_the_codec(level):
    seen = []

    class Spy:
        fingerprint = tessik.default_codec().fingerprint

        def compress(self, data, level=None):
            seen.append(level)
            return tessik.default_codec().compress(data, level)

        def decompress_bytes(self, data, max_length=None):
            return tessik.default_codec().decompress_bytes(data, max_length)

    data = (TEXT * 10).encode()
    assert container.decompress(pack(data, codec=Spy(), level=level), codec=Spy()) == data
    assert seen and set(seen) == {container.DEFAULT_LEVEL if level is None else level}


@pytest.mark.parametrize("level, error", [(0, ValueError), (10, ValueError), ("9", TypeError),
                                          (True, TypeError)])
def test_bad_levels(level, error):
    with pytest.raises(error):
        TessikCompressor(level)


# ---------------------------------------------------------------- damage


@pytest.fixture(scope="module")
def small_container():
    """Three blocks and an end mark, small enough to damage at every bit."""
    data = (TEXT * 7).encode()[: 3 * SMALL_BLOCK - 200]
    packed = pack(data)
    assert len(container.scan(io.BytesIO(packed))[0].blocks) >= 3
    return data, packed


def refused(packed):
    with pytest.raises(ValueError) as info:
        container.decompress(packed)
    return str(info.value)


def test_every_single_bit_flip_is_refused(small_container):
    _, packed = small_container
    for i in range(len(packed)):
        for bit in range(8):
            damaged = bytearray(packed)
            damaged[i] ^= 1 << bit
            with pytest.raises(ValueError):
                container.decompress(bytes(damaged))


def test_every_truncation_is_refused(small_container):
    _, packed = small_container
    for end in range(1, len(packed)):
        with pytest.raises(ValueError):
            container.decompress(packed[:end])


def _frames(packed):
    """Split a container into header, block frames and end mark."""
    pos = container.HEADER_SIZE
    frames = [packed[:pos]]
    while packed[pos] == container.TAG_BLOCK:
        size = struct.unpack_from("<I", packed, pos + 6)[0]
        frames.append(packed[pos: pos + container.BLOCK_FRAME_SIZE + size])
        pos += len(frames[-1])
    frames.append(packed[pos:])
    return frames


@pytest.mark.parametrize("edit", ["swap", "drop", "repeat", "cut-middle", "join-foreign"])
def test_reordered_lost_or_foreign_blocks_are_refused(small_container, edit):
    _, packed = small_container
    head, b0, b1, b2, *rest, end = _frames(packed)
    end = b"".join(rest) + end
    other = _frames(pack(b"Another text entirely. " * 100))
    damaged = {
        "swap": head + b1 + b0 + b2 + end,
        "drop": head + b0 + b2 + end,
        "repeat": head + b0 + b0 + b1 + b2 + end,
        "cut-middle": packed[:150] + packed[300:],
        "join-foreign": head + b0 + other[1] + b2 + end,
    }[edit]
    assert refused(damaged)


def test_random_bytes_are_refused():
    rng = random.Random(12)
    for size in (0, 1, 3, 4, 21, 22, 23, 100, 10_000):
        for with_magic in (False, True):
            data = bytes(rng.getrandbits(8) for _ in range(size))
            if with_magic:
                data = container.MAGIC + data
            if data == b"":
                continue
            refused(data)


def _checked(fields):
    return fields + xxhash.xxh64_digest(fields)[:4]


def _header(block_size=SMALL_BLOCK, version=1, flags=0, fingerprint=None):
    fingerprint = bytes.fromhex(fingerprint or tessik.default_codec().fingerprint)
    return _checked(struct.pack("<4sBB8sI", container.MAGIC, version, flags, fingerprint, block_size))


def _block(original, compressed, payload=b"", method=0):
    return _checked(struct.pack("<BBII8s", container.TAG_BLOCK, method, original, compressed,
                                b"\0" * 8)) + payload


FORGED = [  # (data, message, also refused by scan, which checks no fingerprint)
    (_header(block_size=2**32 - 1), "block size", True),
    (_header(block_size=2**31) + _block(2**31, 10), "block size", True),
    (_header(block_size=500), "block size 500", True),
    (_header() + _block(2**32 - 1, 10), "claims 4294967295 bytes", True),
    (_header() + _block(0, 10), "claims 0 bytes", True),
    (_header() + _block(100, 2**32 - 1), "compressed bytes", True),
    (_header() + _block(10, 3, b"abc", method=7), "method 7", True),
    (_header() + _checked(struct.pack("<BQQ8s", container.TAG_END, 0, 2**60, b"\0" * 8)),
     "end mark counts", True),
    (_header() + b"Z" + b"\0" * 40, "found byte 0x5a", True),
    (_header(version=2), "version 2", True),
    (_header(flags=1), "flags", True),
    (_header(fingerprint="0123456789abcdef"), "0123456789abcdef", False),
]


@pytest.mark.parametrize("forged, message, by_scan", FORGED)
@pytest.mark.parametrize("reader", ["decompressor", "scan"])
def test_forged_headers_fail_fast_without_memory(forged, message, by_scan, reader):
    """Both frame readers decode through the same functions, so they refuse the same forgeries."""
    if reader == "scan" and not by_scan:
        assert container.scan(io.BytesIO(forged + _checked(struct.pack(
            "<BQQ8s", container.TAG_END, 0, 0, xxhash.xxh64_digest(b"")))))
        return
    tracemalloc.start()
    try:
        with pytest.raises(tessik.CorruptDataError if by_scan else tessik.AssetMismatchError,
                           match=message):
            if reader == "scan":
                container.scan(io.BytesIO(forged + b"\0" * 64))
            else:
                TessikDecompressor().decompress(forged + b"\0" * 64)
        assert tracemalloc.get_traced_memory()[1] < 2_000_000
    finally:
        tracemalloc.stop()


def test_other_assets_are_refused_naming_both_fingerprints(make_router):
    other = tessik.Codec(router_path=make_router(lambda a, b, c: 1 + (a * 7 + b * 3 + c) % 5))
    builtin = tessik.default_codec()
    assert other.fingerprint != builtin.fingerprint
    packed = pack(TEXT.encode(), codec=other)
    message = refused(packed)
    assert other.fingerprint in message and builtin.fingerprint in message
    assert container.decompress(packed, codec=other) == TEXT.encode()


# ---------------------------------------------------------------- threads


class _CountingCodec:
    """Wraps the default codec, records how many calls run at once and on which threads."""

    def __init__(self):
        self.inner = tessik.default_codec()
        self.fingerprint = self.inner.fingerprint
        self.lock = threading.Lock()
        self.running = 0
        self.most = 0
        self.threads = set()

    def _enter(self):
        with self.lock:
            self.running += 1
            self.most = max(self.most, self.running)
            self.threads.add(threading.get_ident())
        time.sleep(0.02)  # long enough for the other worker to start

    def _leave(self):
        with self.lock:
            self.running -= 1

    def compress(self, data, level=None):
        self._enter()
        try:
            return self.inner.compress(data, level)
        finally:
            self._leave()

    def decompress_bytes(self, data, max_length=None):
        self._enter()
        try:
            return self.inner.decompress_bytes(data, max_length)
        finally:
            self._leave()


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_blocks_run_on_at_most_threads_workers(threads):
    data = (TEXT * 60).encode()  # about 25 blocks of 1 KiB
    codec = _CountingCodec()
    packed = pack(data, threads=threads, chunk=5000, codec=codec)
    assert codec.most == threads
    codec = _CountingCodec()
    out, _ = b"", None
    decomp = TessikDecompressor(codec, threads=threads)
    out = decomp.decompress(packed)
    assert out == data and decomp.eof
    assert codec.most == threads and len(codec.threads) == threads
    # Decoding runs ahead by at most one block more than the workers: memory stays bounded.
    decomp = TessikDecompressor(codec, threads=threads)
    decomp.decompress(packed, 10)
    assert len(decomp._jobs) <= (threads + 1 if threads > 1 else 1)


def test_fsspec_infers_and_names_the_compression(tmp_path):
    fsspec = pytest.importorskip("fsspec")
    path = str(tmp_path / "x.txt.tsk")
    with fsspec.open(path, "wt", compression="infer", encoding="utf-8") as f:
        f.write(TEXT)
    assert tessik.open(path, "rt", encoding="utf-8").read() == TEXT
    with fsspec.open(path, "rt", compression="infer", encoding="utf-8") as f:
        assert f.read() == TEXT
    with fsspec.open(path, "rb", compression="tessik") as f:
        assert f.read() == TEXT.encode()
