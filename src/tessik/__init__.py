"""tessik: lossless compression for natural-language text.

``compress`` turns a str (or UTF-8 bytes) into compact bytes and
``decompress`` gives the identical text back, as long as the same word list
and router state are loaded (``init``). ``train`` builds a router state from
your own text.

``Codec`` objects hold their own word list and router state: any number can
live side by side, they never change once made, and their methods release the
interpreter lock, so threads compress and decompress in parallel.

``tessik.open`` reads and writes .tsk files (the container: blocks with
checksums and the identity of the assets), like ``bz2.open``;
``TessikCompressor`` / ``TessikDecompressor`` do the same incrementally, and
``compress_tsk`` / ``decompress_tsk`` in one call.
With fsspec installed, importing tessik registers the fsspec compression
"tessik" (extension .tsk); ``register_compression`` makes one with options.
"""

from .tessik import Codec, compress, decompress, default_codec, init, train
from .container import TessikCompressor, TessikDecompressor, compress_tsk, decompress_tsk
from .tskfile import TessikFile, open
from . import _fsspec
from ._fsspec import register_compression
from .constants import LEVELS, METHODS
from .errors import (AssetError, AssetMismatchError, AssetRangeError, CorruptDataError, LimitError,
                     TessikError, TruncatedDataError)

__all__ = ["init", "compress", "decompress", "train", "Codec", "default_codec",
           "open", "TessikFile", "TessikCompressor", "TessikDecompressor",
           "METHODS", "LEVELS", "TessikError", "CorruptDataError", "TruncatedDataError",
           "AssetMismatchError", "AssetError", "AssetRangeError", "LimitError", "register_compression",
           "compress_tsk", "decompress_tsk"]
__version__ = "0.3.0"

_fsspec.register()
