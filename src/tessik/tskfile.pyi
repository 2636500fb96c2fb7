import io
from os import PathLike
from typing import Any, Literal, Protocol, TypeAlias, overload, type_check_only

from typing_extensions import Buffer

from .container import _WriterMethod
from .tessik import Codec

_StrOrBytesPath: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes]
_ReadBinaryMode: TypeAlias = Literal["", "r", "rb"]
_WriteBinaryMode: TypeAlias = Literal["w", "wb", "x", "xb", "a", "ab"]
_ReadTextMode: TypeAlias = Literal["rt"]
_WriteTextMode: TypeAlias = Literal["wt", "xt", "at"]

# A file object to read from: read(n) is all a reader needs; one that also has
# seekable() (and, when it returns True, seek and tell) is walked by seeking.
@type_check_only
class _ReadableFileobj(Protocol):
    def read(self, n: int, /) -> bytes | None: ...

# A file object to write to: it is given memoryviews, and a count below the
# length (a raw file's short write) makes the writer write the rest.
@type_check_only
class _WritableFileobj(Protocol):
    def write(self, b: memoryview, /) -> int | None: ...

class TessikFile(io.BufferedIOBase):
    # Readers take the method and level from each block, and only they take
    # max_block_size and blocks: passing one to the other kind is an error.
    @overload
    def __init__(
        self,
        filename: _WritableFileobj,
        mode: _WriteBinaryMode,
        *,
        level: int | None = None,
        codec: Codec | None = None,
        method: _WriterMethod | None = None,
        threads: int | None = None,
        block_size: int = ...,
        max_block_size: None = None,
        blocks: None = None,
    ) -> None: ...
    @overload
    def __init__(
        self,
        filename: _ReadableFileobj,
        mode: _ReadBinaryMode = "r",
        *,
        level: None = None,
        codec: Codec | None = None,
        method: None = None,
        threads: int | None = None,
        block_size: int = ...,
        max_block_size: int | None = None,
        blocks: range | None = None,
    ) -> None: ...
    @overload
    def __init__(
        self,
        filename: _StrOrBytesPath,
        mode: _ReadBinaryMode = "r",
        *,
        level: None = None,
        codec: Codec | None = None,
        method: None = None,
        threads: int | None = None,
        block_size: int = ...,
        max_block_size: int | None = None,
        blocks: range | None = None,
    ) -> None: ...
    @overload
    def __init__(
        self,
        filename: _StrOrBytesPath,
        mode: _WriteBinaryMode,
        *,
        level: int | None = None,
        codec: Codec | None = None,
        method: _WriterMethod | None = None,
        threads: int | None = None,
        block_size: int = ...,
        max_block_size: None = None,
        blocks: None = None,
    ) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def name(self) -> Any: ...  # the underlying file's name, whatever that file has
    @property
    def mode(self) -> Literal["rb", "wb"]: ...
    def close(self) -> None: ...
    def fileno(self) -> int: ...
    def seekable(self) -> bool: ...
    def readable(self) -> bool: ...
    def writable(self) -> bool: ...
    def peek(self, n: int = 0) -> bytes: ...
    def read(self, size: int | None = -1) -> bytes: ...
    def read1(self, size: int = -1) -> bytes: ...
    def readinto(self, b: Buffer) -> int: ...
    def readline(self, size: int | None = -1) -> bytes: ...
    def readlines(self, size: int = -1) -> list[bytes]: ...
    def seek(self, offset: int, whence: int = 0) -> int: ...
    def tell(self) -> int: ...
    def write(self, data: Buffer) -> int: ...
    def flush(self) -> None: ...

@overload
def open(
    file: _ReadableFileobj | _StrOrBytesPath,
    mode: _ReadBinaryMode = "rb",
    *,
    level: None = None,
    codec: Codec | None = None,
    method: None = None,
    threads: int | None = None,
    max_block_size: int | None = None,
    blocks: range | None = None,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
) -> TessikFile: ...
@overload
def open(
    file: _WritableFileobj | _StrOrBytesPath,
    mode: _WriteBinaryMode,
    *,
    level: int | None = None,
    codec: Codec | None = None,
    method: _WriterMethod | None = None,
    threads: int | None = None,
    max_block_size: None = None,
    blocks: None = None,
    encoding: None = None,
    errors: None = None,
    newline: None = None,
) -> TessikFile: ...
@overload
def open(
    file: _ReadableFileobj | _StrOrBytesPath,
    mode: _ReadTextMode,
    *,
    level: None = None,
    codec: Codec | None = None,
    method: None = None,
    threads: int | None = None,
    max_block_size: int | None = None,
    blocks: range | None = None,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> io.TextIOWrapper[TessikFile]: ...
@overload
def open(
    file: _WritableFileobj | _StrOrBytesPath,
    mode: _WriteTextMode,
    *,
    level: int | None = None,
    codec: Codec | None = None,
    method: _WriterMethod | None = None,
    threads: int | None = None,
    max_block_size: None = None,
    blocks: None = None,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> io.TextIOWrapper[TessikFile]: ...
@overload
def open(
    file: _ReadableFileobj | _WritableFileobj | _StrOrBytesPath,
    mode: str,
    *,
    level: int | None = None,
    codec: Codec | None = None,
    method: _WriterMethod | None = None,
    threads: int | None = None,
    max_block_size: int | None = None,
    blocks: range | None = None,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> TessikFile | io.TextIOWrapper[TessikFile]: ...
def is_container(prefix: bytes) -> bool: ...
