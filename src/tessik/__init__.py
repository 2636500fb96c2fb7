"""tessik: lossless compression for natural-language text.

``compress`` turns a str (or UTF-8 bytes) into compact bytes and
``decompress`` gives the identical text back, as long as the same word list
and router state are loaded (``init``). ``train`` builds a router state from
your own text.

``tessik.open`` reads and writes .tsk files (the container: blocks with
checksums and the identity of the assets), like ``bz2.open``;
``TessikCompressor`` / ``TessikDecompressor`` do the same incrementally.
"""

from .tessik import compress, decompress, init, train
from .container import TessikCompressor, TessikDecompressor
from .tskfile import TessikFile, open
from . import _fsspec

__all__ = ["init", "compress", "decompress", "train",
           "open", "TessikFile", "TessikCompressor", "TessikDecompressor"]
__version__ = "0.1.0"

_fsspec.register()
