"""Splittable .tsk files: seeking decodes only the block that holds the target, a range of
blocks reads alone, tessik.dask.read_text cuts one file into partitions, threads by default."""

import io
import os
import random
import threading
import time

import pytest

import tessik
from tessik import container

SMALL = container.MIN_BLOCK_SIZE


class CountingCodec:
    """The default codec, counting block decodes and how many run at once."""

    def __init__(self, pause=0.0):
        self.inner = tessik.default_codec()
        self.fingerprint = self.inner.fingerprint
        self.pause = pause
        self.lock = threading.Lock()
        self.decodes = self.running = self.most = 0

    def compress(self, data, level=None):
        return self.inner.compress(data, level)

    def decompress_bytes(self, data, max_length=None):
        with self.lock:
            self.decodes += 1
            self.running += 1
            self.most = max(self.most, self.running)
        time.sleep(self.pause)
        try:
            return self.inner.decompress_bytes(data, max_length)
        finally:
            with self.lock:
                self.running -= 1


def pack(raw, block_size=SMALL):
    comp = tessik.TessikCompressor(1, threads=2, block_size=block_size)
    return comp.compress(raw) + comp.flush()


@pytest.fixture(scope="module")
def many_blocks():
    rng = random.Random(8)
    words = ["river", "stone", "lantern", "quiet", "harbour", "north", "a", "of", "the"]
    raw = "".join(" ".join(rng.choice(words) for _ in range(rng.randint(1, 30))) + "\n"
                  for _ in range(900)).encode()
    packed = pack(raw)
    originals = [b.original for s in container.scan(io.BytesIO(packed)) for b in s.blocks]
    assert len(originals) >= 20
    return raw, packed, originals


def test_seek_decodes_only_the_block_that_holds_the_target(many_blocks):
    raw, packed, originals = many_blocks
    codec = CountingCodec()
    f = tessik.open(io.BytesIO(packed), codec=codec, threads=1)
    assert f.seek(0, io.SEEK_END) == len(raw) and codec.decodes == 0
    target = len(raw) - originals[-1] // 2
    f.seek(target)
    assert f.read(50) == raw[target: target + 50] and codec.decodes == 1
    f.seek(originals[0] + 5)  # backwards, into block 1
    assert f.read(20) == raw[originals[0] + 5: originals[0] + 25] and codec.decodes == 2
    assert f.seek(len(raw) + 100) == len(raw) and f.read() == b""


def test_random_seeks_and_reads_match_the_content(many_blocks):
    raw, packed, _ = many_blocks
    rng = random.Random(1)
    for threads in (1, 3):
        f = tessik.open(io.BytesIO(packed + pack(b"second stream\n" * 300)), threads=threads)
        whole = raw + b"second stream\n" * 300
        for _ in range(60):
            where = rng.choice([rng.randrange(len(whole)), len(whole) - 1, 0])
            whence = rng.choice([io.SEEK_SET, io.SEEK_CUR, io.SEEK_END])
            offset = {io.SEEK_SET: where, io.SEEK_CUR: where - f.tell(), io.SEEK_END: where - len(whole)}[whence]
            assert f.seek(offset, whence) == where
            n = rng.randint(0, 5000)
            assert f.read(n) == whole[where: where + n] and f.tell() == min(len(whole), where + n)


@pytest.mark.parametrize("first, stop", [(0, 1), (3, 7), (0, 10**6), (5, 5), (19, 10**6), (10**6, 10**6 + 3)])
def test_a_block_range_reads_exactly_those_blocks(many_blocks, first, stop):
    raw, packed, originals = many_blocks
    starts = [sum(originals[:i]) for i in range(len(originals) + 1)]
    lo, hi = starts[min(first, len(originals))], starts[min(stop, len(originals))]
    codec = CountingCodec()
    with tessik.open(io.BytesIO(packed), blocks=range(first, stop), codec=codec, threads=1) as f:
        assert f.read() == raw[lo:hi]
        assert codec.decodes == max(0, min(stop, len(originals)) - first)
        if hi > lo:
            f.seek(-3, io.SEEK_END)
            assert f.read() == raw[hi - 3: hi]
            f.seek(1)
            assert f.read(4) == raw[lo + 1: lo + 5]


def test_block_ranges_span_appended_streams(tmp_path):
    path = tmp_path / "two.tsk"
    path.write_bytes(pack(b"one\n" * 400) + pack(b"two\n" * 400))
    counts = [len(s.blocks) for s in container.scan(io.BytesIO(path.read_bytes()))]
    assert tessik.open(path, blocks=range(counts[0], sum(counts))).read() == b"two\n" * 400


def test_file_reader_decodes_threads_blocks_at_once(many_blocks):
    raw, packed, _ = many_blocks
    codec = CountingCodec(pause=0.01)
    assert tessik.open(io.BytesIO(packed), codec=codec, threads=3).read() == raw
    assert codec.most == 3


def test_default_threads_are_the_cores_this_process_may_use():
    assert container.default_threads() == len(os.sched_getaffinity(0))
    comp = tessik.TessikCompressor()
    assert comp._workers.threads == container.default_threads()


def test_default_threads_is_one_inside_a_dask_task():
    distributed = pytest.importorskip("distributed")
    with distributed.Client(n_workers=1, threads_per_worker=1, processes=False,
                            dashboard_address=None) as client:
        assert client.submit(container.default_threads).result() == 1
        assert client.submit(lambda: tessik.TessikDecompressor(threads=2)._workers.threads).result() == 2


# ---------------------------------------------------------------- tessik.dask.read_text


def texts():
    rng = random.Random(4)
    words = ["alpha", "beta", "gamma", "delta", "epsilon"]
    short = "".join(f"line {i} " + " ".join(rng.choice(words) for _ in range(rng.randint(0, 12))) + "\n"
                    for i in range(600))
    long_line = "x" * (5 * SMALL)  # longer than several blocks, no line end inside
    return {
        "short lines": short,
        "a line over many blocks": short[:3000] + long_line + "\n" + short[:3000],
        "no final line end": short + "the last words",
        "windows line ends": short.replace("\n", "\r\n"),
        "one line, no line end": long_line,
    }


@pytest.mark.parametrize("name", list(texts()))
@pytest.mark.parametrize("per_partition", [1, 2, 3, 100])
def test_dask_read_text_gives_every_line_once(tmp_path, name, per_partition):
    dask = pytest.importorskip("dask")
    pytest.importorskip("dask.bag")
    import tessik.dask

    text = texts()[name]
    path = tmp_path / "big.txt.tsk"
    path.write_bytes(pack(text.encode()))
    (tmp_path / "other.txt.tsk").write_bytes(pack(b"another file\n"))
    (tmp_path / "empty.txt.tsk").write_bytes(pack(b""))
    blocks = len(container.scan(io.BytesIO(path.read_bytes()))[0].blocks)
    bag = tessik.dask.read_text(str(path), blocks_per_partition=per_partition)
    assert bag.npartitions == -(-blocks // per_partition)
    with dask.config.set(scheduler="synchronous"):
        assert bag.compute() == list(io.StringIO(text, newline=None))
        every = tessik.dask.read_text(sorted(str(p) for p in tmp_path.glob("*.tsk")), per_partition)
        assert sorted(every.compute()) == sorted(list(io.StringIO(text, newline=None)) + ["another file\n"])


def test_dask_read_text_arguments(tmp_path):
    pytest.importorskip("dask.bag")
    import tessik.dask

    (tmp_path / "e.tsk").write_bytes(pack(b""))
    assert tessik.dask.read_text(str(tmp_path / "e.tsk")).compute(scheduler="synchronous") == []
    for bad, error in [(0, ValueError), (1.5, TypeError)]:
        with pytest.raises(error):
            tessik.dask.read_text(str(tmp_path / "e.tsk"), bad)
    with pytest.raises(ValueError, match="no files"):
        tessik.dask.read_text(str(tmp_path / "missing*.tsk"))
