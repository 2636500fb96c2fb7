"""tessik: lossless compression for natural-language text.

``compress`` turns a str (or UTF-8 bytes) into compact bytes and
``decompress`` gives the identical text back, as long as the same word list
and router state are loaded (``init``). ``train`` builds a router state from
your own text.
"""

from .tessik import compress, decompress, init, train

__all__ = ["init", "compress", "decompress", "train"]
__version__ = "0.1.0"
