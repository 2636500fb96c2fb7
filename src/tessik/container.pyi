from typing import NamedTuple, Protocol, type_check_only

from typing_extensions import Buffer

from .tessik import Codec, _Method

MAGIC: bytes
FORMAT_VERSION: int
DEFAULT_BLOCK_SIZE: int
MAX_BLOCK_SIZE: int
MIN_BLOCK_SIZE: int
DEFAULT_MAX_THREADS: int
METHOD_BARE_STREAM: int
METHOD_CONTEXT: int
KNOWN_METHODS: tuple[int, ...]
TAG_BLOCK: int
TAG_END: int
HEADER_SIZE: int
BLOCK_FRAME_SIZE: int
END_FRAME_SIZE: int
TRIM_MIN_BLOCK: int

# What scan and read_exact read from: any object with read(n), as for bz2.
@type_check_only
class _Reader(Protocol):
    def read(self, n: int, /) -> bytes: ...

def max_compressed_length(original_length: int) -> int: ...
def default_threads() -> int: ...
def release_freed_memory(block_length: int) -> None: ...
def fingerprint_bytes(fingerprint: str) -> bytes: ...
def cut_point(data: bytes | bytearray | memoryview, block_size: int) -> int: ...
def encode_header(fingerprint: str, block_size: int) -> bytes: ...

class TessikCompressor:
    def __init__(
        self,
        level: int | None = None,
        codec: Codec | None = None,
        *,
        method: _Method | None = None,
        threads: int | None = None,
        block_size: int = ...,
    ) -> None: ...
    def compress(self, data: Buffer) -> bytes: ...
    def flush(self) -> bytes: ...
    def close(self) -> None: ...

class TessikDecompressor:
    eof: bool
    unused_data: bytes
    needs_input: bool
    def __init__(self, codec: Codec | None = None, *, threads: int | None = 1) -> None: ...
    def decompress(self, data: Buffer, max_length: int = -1) -> bytes: ...

class BlockInfo(NamedTuple):
    method: int
    compressed: int
    original: int
    checksum: str

class StreamInfo(NamedTuple):
    fingerprint: str
    block_size: int
    blocks: list[BlockInfo]
    original: int

def read_exact(fp: _Reader, n: int) -> bytes: ...
def scan(fp: _Reader) -> list[StreamInfo]: ...
def compress(data: Buffer, level: int | None = None, codec: Codec | None = None, *, threads: int | None = 1) -> bytes: ...
def decompress(data: Buffer, codec: Codec | None = None, *, threads: int | None = 1) -> bytes: ...
