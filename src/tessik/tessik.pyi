"""tessik Python extension module"""

from os import PathLike
from typing import Literal, SupportsIndex, TypeAlias, type_check_only

from typing_extensions import Buffer

# The coding methods a codec can use (constants.METHODS at run time).
_Method: TypeAlias = Literal["classic", "context", "mix", "word"]
# What os.fsencode takes: the engine opens asset files by their encoded name.
_StrOrBytesPath: TypeAlias = str | bytes | PathLike[str] | PathLike[bytes]
# What the module functions take as text: str as UTF-8, bytes and bytearray byte for byte.
_Text: TypeAlias = str | bytes | bytearray

def init(vocab_path: _Text = "", router_path: _Text = "", quiet: bool = True) -> None:
    """Initializes or re-loads tessik engine with optional custom asset paths."""

def compress(text: _Text) -> bytes:
    """Compresses a string into tessik bytes."""

def decompress(packed_bytes: _Text) -> str:
    """Decompresses tessik bytes back into a string."""

def train(
    corpus_or_path: _Text, output_filepath: _Text = "router_stateless_v5_2nd_order.json", quiet: bool = False
) -> None:
    """Trains the router state matrix on a text string or corpus file."""

# The metaclass of every pybind11 class (pybind11_builtins.pybind11_type),
# which exists only inside the extension module.
@type_check_only
class _Pybind11Type(type): ...

class Codec(metaclass=_Pybind11Type):
    """A word list and a router state, loaded once and shared by every call."""

    def __init__(
        self,
        vocab_path: _StrOrBytesPath | None = None,
        router_path: _StrOrBytesPath | None = None,
        method: _Method = "classic",
        tables_path: _StrOrBytesPath | None = None,
    ) -> None: ...
    @property
    def fingerprint(self) -> str:
        """16 hex digits naming the assets in use."""

    @property
    def method(self) -> _Method:
        """The coding method: 'classic' or 'context'."""

    def compress(self, data: str | Buffer, level: SupportsIndex | None = None) -> bytes: ...
    def decompress(self, data: Buffer, max_length: SupportsIndex | None = None) -> str: ...
    def decompress_bytes(self, data: Buffer, max_length: SupportsIndex | None = None) -> bytes: ...
    def train(self, corpus: str | Buffer) -> Codec: ...
    def router_state(self) -> bytes: ...
    def save_router(self, path: _StrOrBytesPath) -> None: ...
    def with_method(self, method: _Method) -> Codec: ...
    def context_tables(self) -> bytes: ...
    def save_context_tables(self, path: _StrOrBytesPath) -> None: ...
    def __getstate__(self) -> tuple[object, ...]: ...
    def __setstate__(self, state: tuple[object, ...], /) -> None: ...

def default_codec() -> Codec:
    """The codec behind the module functions compress, decompress and train."""
