from os import PathLike
from typing import Literal, Optional, Union

from typing_extensions import Buffer

from .constants import LEVELS as LEVELS, METHODS as METHODS
from .container import TessikCompressor as TessikCompressor, TessikDecompressor as TessikDecompressor
from .errors import (AssetError as AssetError, AssetMismatchError as AssetMismatchError,
                     AssetRangeError as AssetRangeError, CorruptDataError as CorruptDataError,
                     LimitError as LimitError, TessikError as TessikError,
                     TruncatedDataError as TruncatedDataError)
from .container import compress_tsk as compress_tsk, decompress_tsk as decompress_tsk
from .tskfile import TessikFile as TessikFile, open as open

__all__ = ["init", "compress", "decompress", "train", "Codec", "default_codec",
           "open", "TessikFile", "TessikCompressor", "TessikDecompressor",
           "METHODS", "LEVELS", "TessikError", "CorruptDataError", "TruncatedDataError",
           "AssetMismatchError", "AssetError", "AssetRangeError", "LimitError"]
__version__: str

_Path = Union[str, bytes, PathLike[str], PathLike[bytes]]

def init(vocab_path: str | bytes | bytearray = "", router_path: str | bytes | bytearray = "", quiet: bool = True) -> None:
    """Initializes or re-loads tessik engine with optional custom asset paths."""

def compress(text: str | bytes | bytearray) -> bytes:
    """Compresses a string into tessik bytes."""

def decompress(packed_bytes: bytes | bytearray | str) -> str:
    """Decompresses tessik bytes back into a string."""

def train(
    corpus_or_path: str | bytes | bytearray,
    output_filepath: str | bytes | bytearray = "router_stateless_v5_2nd_order.json",
    quiet: bool = False,
) -> None:
    """Trains the router state matrix on a text string or corpus file."""

class Codec:
    """A word list and a router state, loaded once and shared by every call."""

    def __init__(self, vocab_path: Optional[_Path] = None, router_path: Optional[_Path] = None,
                 method: Literal["classic", "context", "mix"] = "classic", tables_path: Optional[_Path] = None) -> None: ...
    @property
    def fingerprint(self) -> str: ...
    @property
    def method(self) -> Literal["classic", "context", "mix"]: ...
    def with_method(self, method: Literal["classic", "context", "mix"]) -> Codec: ...
    def context_tables(self) -> bytes: ...
    def compress(self, data: str | Buffer, level: Optional[int] = None) -> bytes:
        """level: 1 to 9 for the classic method; a context codec takes None only."""
    def decompress(self, data: Buffer, max_length: Optional[int] = None) -> str: ...
    def decompress_bytes(self, data: Buffer, max_length: Optional[int] = None) -> bytes: ...
    def train(self, corpus: str | Buffer) -> Codec: ...
    def router_state(self) -> bytes: ...
    def save_router(self, path: _Path) -> None: ...
    def save_context_tables(self, path: _Path) -> None: ...

def default_codec() -> Codec:
    """The codec behind the module functions compress, decompress and train."""

def register_compression(name: str = "tessik", *, codec: Optional[Codec] = None, level: Optional[int] = None,
                         method: Optional[Literal["classic", "context", "mix"]] = None, threads: Optional[int] = None,
                         client: object = None) -> str:
    """Registers with fsspec a compression that reads and writes .tsk files with these options."""
