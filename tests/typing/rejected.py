"""Calls that fail at run time, each of which mypy must reject (``# E: codes``).

tests/test_typing.py checks that mypy reports exactly these lines with these
codes: a stub that lets one through (an Any, a parameter too broad) fails it.
tessik.open's last form, for a mode known only at run time, takes every
option (as bz2.open's does), and a reading mode with a writer's option falls
through to it; TessikFile, which has no such form, shows that check.
"""

import io
from pathlib import Path

import tessik
import tessik.dask

codec = tessik.Codec()
tessik.compress(1)  # E: arg-type
tessik.init(Path("words.txt"))  # E: arg-type
tessik.Codec(method="zstd")  # E: arg-type
tessik.Codec(method="auto")  # E: arg-type
codec.with_method("fast")  # E: arg-type
codec.decompress("not bytes")  # E: arg-type
codec.compress(b"", level="9")  # E: arg-type
codec.fingerprint = "0" * 16  # E: misc
size: bytes = tessik.decompress(b"")  # E: assignment
tessik.TessikFile("a.tsk", "rb", level=9)  # E: call-overload
tessik.open("a.tsk", "rt").read() + b""  # E: operator
tessik.open("a.tsk", "wb").write("text")  # E: arg-type
tessik.open(3.5)  # E: call-overload
tessik.TessikFile("a.tsk", "r", method="context")  # E: call-overload
tessik.TessikFile(io.StringIO(), "w")  # E: call-overload
tessik.TessikFile("a.tsk", "w", max_block_size=1 << 20)  # E: call-overload
tessik.open("a.tsk", "rb", blocks=[0, 1])  # E: call-overload
tessik.decompress_tsk("not bytes")  # E: arg-type
tessik.dask.read_text("a.tsk", blocks_per_partition="4")  # E: arg-type
tessik.TessikCompressor(codec=codec, method="lzma")  # E: arg-type
tessik.TessikCompressor().compress("text")  # E: arg-type
tessik.TessikDecompressor(threads="2")  # E: arg-type
tessik.register_compression("n", client=object())  # E: arg-type
tessik.register_compression(name=b"n")  # E: arg-type
missing = tessik.no_such_name  # E: attr-defined
