from . import _fsspec as _fsspec
from ._fsspec import register_compression as register_compression
from .constants import LEVELS as LEVELS, METHODS as METHODS
from .container import (
    TessikCompressor as TessikCompressor,
    TessikDecompressor as TessikDecompressor,
    compress_tsk as compress_tsk,
    decompress_tsk as decompress_tsk,
)
from .errors import (
    AssetError as AssetError,
    AssetMismatchError as AssetMismatchError,
    AssetRangeError as AssetRangeError,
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
    "AssetRangeError",
    "LimitError",
    "register_compression",
    "compress_tsk",
    "decompress_tsk",
]
__version__: str
