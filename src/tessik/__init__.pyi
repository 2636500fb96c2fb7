from . import _fsspec as _fsspec
from ._fsspec import register_compression as register_compression
from .constants import LEVELS as LEVELS, METHODS as METHODS
from .container import TessikCompressor as TessikCompressor, TessikDecompressor as TessikDecompressor
from .errors import (
    AssetError as AssetError,
    AssetMismatchError as AssetMismatchError,
    CorruptDataError as CorruptDataError,
    LimitError as LimitError,
    TessikError as TessikError,
    TruncatedDataError as TruncatedDataError,
)
from .tessik import (
    Codec as Codec,
    compress as compress,
    decompress as decompress,
    default_codec as default_codec,
    init as init,
    train as train,
)
from .tskfile import TessikFile as TessikFile, open as open

__all__ = [
    "init",
    "compress",
    "decompress",
    "train",
    "Codec",
    "default_codec",
    "open",
    "TessikFile",
    "TessikCompressor",
    "TessikDecompressor",
    "METHODS",
    "LEVELS",
    "TessikError",
    "CorruptDataError",
    "TruncatedDataError",
    "AssetMismatchError",
    "AssetError",
    "LimitError",
    "register_compression",
]
__version__: str
