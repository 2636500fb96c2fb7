"""A user's program that touches every public name of tessik.

tests/test_typing.py checks it with ``mypy --strict`` (every ``assert_type``
must hold exactly, so a stub that gives Any or a wrong type fails) and then
runs it, so that what it states about the types is also what happens.
Everything it writes goes into a temporary folder.
"""

from __future__ import annotations

import argparse
import importlib.util
import io
import pickle
import sys
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING, Literal, assert_type

import tessik
import tessik.cli
import tessik.constants
import tessik.container
import tessik.dask
import tessik.errors
import tessik.tskfile

if TYPE_CHECKING:
    from dask.bag import Bag
    from distributed import Client

TEXT = "It is a truth universally acknowledged, that a single man in possession of a good fortune.\n"


def module_functions(folder: Path) -> None:
    tessik.init()
    tessik.init(vocab_path="", router_path=b"", quiet=True)
    packed = tessik.compress(TEXT)
    assert_type(packed, bytes)
    assert_type(tessik.decompress(packed), str)
    assert tessik.decompress(bytearray(packed)) == tessik.decompress(packed) == TEXT
    assert tessik.compress(TEXT.encode()) == packed
    router = str(folder / "module_router.json")
    assert_type(tessik.train(TEXT * 20, router, quiet=True), None)
    tessik.init(router_path=router)
    assert tessik.decompress(tessik.compress(TEXT)) == TEXT
    tessik.init()
    assert_type(tessik.default_codec(), tessik.Codec)


def codec_objects(folder: Path) -> None:
    codec = tessik.Codec()
    assert_type(codec.fingerprint, str)
    assert_type(codec.method, Literal["classic", "context", "mix", "word"])
    packed = codec.compress(TEXT, level=9)
    assert_type(packed, bytes)
    assert_type(codec.decompress(packed), str)
    assert_type(codec.decompress_bytes(memoryview(packed), max_length=len(TEXT)), bytes)
    assert codec.decompress(codec.compress(TEXT.encode(), 1)) == TEXT
    assert_type(codec.router_state(), bytes)

    # The context method, as the README shows it.
    ctx = tessik.Codec(method="context")
    assert ctx.decompress(ctx.compress("See you at 5?")) == "See you at 5?"
    mine = ctx.train(TEXT * 20)
    assert_type(mine, tessik.Codec)
    mine.save_context_tables(folder / "my_tables.bin")
    mine.save_router(str(folder / "my_router.json"))
    again = tessik.Codec(router_path=folder / "my_router.json", method="context",
                         tables_path=folder / "my_tables.bin")
    assert again.fingerprint == mine.fingerprint
    assert_type(again.context_tables(), bytes)
    assert again.with_method("classic").method == "classic"
    assert codec.with_method(codec.method) is not None
    mixed = codec.with_method("mix")
    assert mixed.decompress(mixed.compress(TEXT)) == TEXT and mixed.method == "mix"

    copy = pickle.loads(pickle.dumps(mine))
    assert isinstance(copy, tessik.Codec) and copy.fingerprint == mine.fingerprint


def files(folder: Path, codec: tessik.Codec) -> None:
    path = folder / "notes.txt.tsk"
    with tessik.open(path, "wt", encoding="utf-8", level=9, codec=codec, method="auto",
                     threads=2) as text_out:
        assert_type(text_out, "io.TextIOWrapper[tessik.TessikFile]")
        assert_type(text_out.buffer, tessik.TessikFile)
        assert_type(text_out.write(TEXT), int)
    with tessik.open(str(path), "rt", encoding="utf-8", codec=codec) as text_in:
        lines = [line for line in text_in]
        assert_type(lines, list[str])
        assert lines == [TEXT]

    with tessik.open(path, "ab", method="context", codec=codec) as binary_out:
        assert_type(binary_out, tessik.TessikFile)
        assert_type(binary_out.write(b"more\n"), int)
        assert binary_out.tell() == 5
    with tessik.open(path, codec=codec) as binary_in:
        assert_type(binary_in, tessik.TessikFile)
        assert_type(binary_in.mode, Literal["rb", "wb"])
        assert binary_in.name == str(path)
        assert_type(binary_in.read(3), bytes)
        assert_type(binary_in.peek(1), bytes)
        assert_type(binary_in.read1(), bytes)
        assert_type(binary_in.seek(0), int)
        assert_type(binary_in.readline(), bytes)
        assert_type(binary_in.readlines(), list[bytes])
        assert binary_in.seek(0) == 0
        room = bytearray(4)
        assert_type(binary_in.readinto(room), int)
        assert bytes(room) == TEXT[:4].encode()
        assert binary_in.readable() and binary_in.seekable() and not binary_in.writable()
    # The first block only, with a reader's memory limit.
    with tessik.open(path, "rb", codec=codec, blocks=range(0, 1),
                     max_block_size=tessik.container.DEFAULT_BLOCK_SIZE) as first:
        assert first.read() == TEXT.encode()

    # A file object instead of a name, and the class itself.
    buffer = io.BytesIO()
    with tessik.TessikFile(buffer, "w", codec=codec, block_size=1024) as direct:
        direct.write(memoryview(TEXT.encode()))
        direct.flush()
    buffer.seek(0)
    with tessik.TessikFile(buffer, codec=codec) as reread:
        assert reread.read() == TEXT.encode()
        assert not reread.closed
    assert reread.closed

    # A mode known only at run time may give either kind of file.
    mode = "r" + ("t" if len(sys.argv) > 99 else "b")
    with tessik.open(path, mode) as either:
        assert_type(either, "tessik.TessikFile | io.TextIOWrapper[tessik.TessikFile]")
        assert isinstance(either, tessik.TessikFile)


def streaming(codec: tessik.Codec) -> None:
    comp = tessik.TessikCompressor(5, codec, method="classic", threads=1, block_size=4096)
    stream = comp.compress(TEXT.encode()) + comp.compress(bytearray(b"tail")) + comp.flush()
    assert_type(stream, bytes)
    comp.close()
    decomp = tessik.TessikDecompressor(codec, threads=None, max_block_size=1 << 20)
    assert_type(decomp.needs_input, bool)
    out = decomp.decompress(stream + b"after", max_length=10)
    out += decomp.decompress(b"")
    assert_type(out, bytes)
    assert_type(decomp.eof, bool)
    assert decomp.eof and out == TEXT.encode() + b"tail"
    assert_type(decomp.unused_data, bytes)
    assert decomp.unused_data == b"after"
    decomp.close()

    one_shot = tessik.compress_tsk(memoryview(TEXT.encode()), 9, codec, method="classic", threads=2)
    assert_type(one_shot, bytes)
    again = tessik.decompress_tsk(one_shot + one_shot, codec, threads=1,
                                  max_block_size=tessik.container.MAX_BLOCK_SIZE)
    assert_type(again, bytes)
    assert again == 2 * TEXT.encode()

    infos = tessik.container.scan(io.BytesIO(stream))
    assert_type(infos, list[tessik.container.StreamInfo])
    assert_type(infos[0].blocks[0].original, int)
    assert tessik.tskfile.is_container(stream[:4])


def constants_and_errors() -> None:
    assert_type(tessik.METHODS, tuple[str, ...])
    assert_type(tessik.LEVELS, range)
    assert "context" in tessik.METHODS and 9 in tessik.LEVELS
    assert_type(tessik.constants.DEFAULT_LEVEL, int)
    assert_type(tessik.constants.METHOD_NUMBERS, dict[str, int])

    def kind(error: tessik.TessikError) -> str:
        return type(error).__name__

    errors: list[tessik.TessikError] = [
        tessik.CorruptDataError("x"), tessik.TruncatedDataError("x"), tessik.AssetMismatchError("x"),
        tessik.AssetError("x"), tessik.LimitError("x")]
    truncated: EOFError = tessik.TruncatedDataError("cut")
    corrupt: tessik.CorruptDataError = tessik.TruncatedDataError("cut")
    as_value_error: ValueError = tessik.TessikError("any")
    out_of_range: IndexError = tessik.AssetRangeError("a router count beyond 32 bits")
    errors.append(tessik.AssetRangeError("x"))
    assert [kind(e) for e in errors][0] == "CorruptDataError"
    assert isinstance(truncated, ValueError) and isinstance(corrupt, EOFError) and as_value_error.args
    assert isinstance(out_of_range, tessik.AssetError)


def fsspec_names(codec: tessik.Codec) -> None:
    if importlib.util.find_spec("fsspec") is None:
        return
    name = tessik.register_compression("typing-check", codec=codec, level=9, method="context", threads=1)
    assert_type(name, str)


def dask_partitions(folder: Path, codec: tessik.Codec) -> None:
    if importlib.util.find_spec("fsspec") is None or importlib.util.find_spec("dask") is None:
        return
    path = folder / "notes.txt.tsk"
    bag = tessik.dask.read_text(str(path), 1, codec=codec, max_block_size=tessik.container.DEFAULT_MAX_BLOCK_SIZE)
    assert_type(bag, "Bag")
    assert bag.npartitions == 2


def on_cluster(client: Client, codec: tessik.Codec) -> str:
    # Not called here: it shows that a distributed.Client is what register_compression takes.
    return tessik.register_compression("cluster", codec=codec, client=client)


def command_line(folder: Path) -> None:
    status = tessik.cli.main(["test", "-q", str(folder / "notes.txt.tsk")])
    assert_type(status, int)
    assert status == tessik.cli.EXIT_OK
    assert_type(tessik.cli.parse_args(["-d", "-k", "notes.txt.tsk"]), argparse.Namespace)
    try:
        raise tessik.cli.UsageError("two outputs", tessik.cli.EXIT_ERROR)
    except tessik.cli.CliError as error:
        assert_type(error.status, int)


def main() -> None:
    assert_type(tessik.__version__, str)
    with tempfile.TemporaryDirectory() as name:
        folder = Path(name)
        module_functions(folder)
        codec_objects(folder)
        codec = tessik.Codec()
        files(folder, codec)
        streaming(codec)
        constants_and_errors()
        fsspec_names(codec)
        dask_partitions(folder, codec)
        command_line(folder)
    print("ok")


if __name__ == "__main__":
    main()
