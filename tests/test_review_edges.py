"""Faults found by trying to break the file layer and the command line, each made to happen."""

import io

import pytest

import tessik
from tessik import container


def pack(raw, block_size=container.MIN_BLOCK_SIZE, threads=1):
    comp = tessik.TessikCompressor(1, threads=threads, block_size=block_size)
    return comp.compress(raw) + comp.flush()


@pytest.fixture(scope="module")
def five_blocks():
    raw = b"".join(b"line %d of a few words\n" % i for i in range(400))
    packed = pack(raw, block_size=2048)
    walker = container.FrameWalker(io.BytesIO(packed), None, None)
    located = []
    while (block := walker.next_block()) is not None:
        located.append(block)
    assert len(located) >= 5
    return raw, packed, located


def damage_frame(packed, block):
    bad = bytearray(packed)
    bad[block.where + 3] ^= 0xFF
    return bytes(bad)


def cut_in_payload(packed, block):
    return packed[: block.where + container.BLOCK_FRAME_SIZE + block.frame.compressed // 2]


@pytest.mark.parametrize("spoil", [damage_frame, cut_in_payload])
@pytest.mark.parametrize("threads", [1, 4])
def test_damage_met_ahead_is_raised_again_after_seeking_back(five_blocks, spoil, threads):
    # Walking ahead meets the damage while block 2 is read; seeking back to 0 and
    # reading on must end in that error, not in the content of blocks 0-2 as if whole.
    raw, packed, located = five_blocks
    f = tessik.open(io.BytesIO(spoil(packed, located[3])), threads=threads)
    f.seek(located[2].start + 5)
    assert f.read(10) == raw[located[2].start + 5: located[2].start + 15]
    f.seek(0)
    with pytest.raises(tessik.CorruptDataError):
        f.read()


TEXT = b"".join(b"line %d of a few words\n" % i for i in range(2000))
STRIDED = memoryview(TEXT)[::2]


def compress_then_finish(bad):
    comp = tessik.TessikCompressor(threads=2)
    with pytest.raises(TypeError):
        comp.compress(bad)
    return tessik.decompress_tsk(comp.compress(TEXT) + comp.flush())


def decompress_then_finish(bad):
    decomp = tessik.TessikDecompressor(threads=2)
    with pytest.raises(TypeError):
        decomp.decompress(bad)
    return decomp.decompress(tessik.compress_tsk(TEXT))


def write_then_finish(bad):
    buf = io.BytesIO()
    with tessik.open(buf, "wb", threads=2) as f:
        with pytest.raises(TypeError):
            f.write(bad)
        f.write(TEXT)
    return tessik.decompress_tsk(buf.getvalue())


@pytest.mark.parametrize("bad", ["text", STRIDED, None, 12], ids=["str", "strided", "None", "int"])
@pytest.mark.parametrize("use", [compress_then_finish, decompress_then_finish, write_then_finish])
def test_a_wrong_argument_leaves_the_object_usable(use, bad):
    # As bz2's objects: a TypeError for the argument, and the stream goes on.
    assert use(bad) == TEXT


@pytest.mark.parametrize("whence", [3, 4, -1])
def test_a_wrong_whence_leaves_the_reader_usable(whence):
    # 3 and 4 (SEEK_DATA, SEEK_HOLE) pass io.BufferedReader's own check on Linux.
    f = tessik.open(io.BytesIO(tessik.compress_tsk(TEXT)))
    with pytest.raises(ValueError, match="whence"):
        f.seek(0, whence)
    assert f.read() == TEXT


@pytest.mark.parametrize("blocks", [range(0, 0), range(2, 2), range(3, 1)])
def test_an_empty_block_range_is_empty_at_every_position(five_blocks, blocks):
    _, packed, _ = five_blocks
    f = tessik.open(io.BytesIO(packed), blocks=blocks)
    assert (f.seek(0, io.SEEK_END), f.seek(0), f.seek(100), f.tell(), f.read()) == (0, 0, 0, 0, b"")


@pytest.mark.parametrize("threads", [1, 3])
def test_max_length_zero_tells_whether_the_input_held_can_give_more(threads):
    packed = tessik.compress_tsk(TEXT)
    decomp = tessik.TessikDecompressor(threads=threads)
    assert decomp.decompress(packed[:30], 0) == b"" and decomp.needs_input  # inside the first frame
    assert decomp.decompress(packed[30:], 0) == b"" and not decomp.needs_input
    out = []
    while not decomp.eof:  # the standard library's readers feed input only when needs_input says so
        assert not decomp.needs_input
        out.append(decomp.decompress(b"", 1000))
    assert b"".join(out) == TEXT


class ShortWriter(io.RawIOBase):
    """A raw file that takes at most 100 bytes per call, as a pipe interrupted by a signal may."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        taken = bytes(b)[:100]
        self.data += taken
        return len(taken)


def test_short_writes_of_a_raw_file_lose_nothing():
    sink = ShortWriter()
    with tessik.open(sink, "wb") as f:
        f.write(TEXT)
    assert tessik.decompress_tsk(bytes(sink.data)) == TEXT


@pytest.mark.parametrize("mode", ["wt", "xt", "at"])
@pytest.mark.parametrize("text_args, error", [
    ({"encoding": "no-such-codec"}, LookupError),
    ({"newline": "x"}, ValueError),
    ({"encoding": 5}, TypeError),
    ({"errors": 5}, TypeError),
])
def test_bad_text_arguments_leave_the_file_as_it_was(tmp_path, mode, text_args, error):
    path = tmp_path / "kept.tsk"
    if mode != "xt":
        path.write_bytes(tessik.compress_tsk(TEXT))
    before = path.read_bytes() if path.exists() else None
    with pytest.raises(error):
        tessik.open(path, mode, **text_args)
    assert (path.read_bytes() if path.exists() else None) == before
