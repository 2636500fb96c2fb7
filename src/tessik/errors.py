"""The exceptions tessik raises for its own reasons.

Every class derives from ``TessikError``, itself a ``ValueError``, so code
written before these classes existed (``except ValueError``) keeps working.
A truncated stream or file is also an ``EOFError``, as it is for ``bz2``,
``lzma`` and ``gzip``, so code written for those catches it too.
"""

from __future__ import annotations

__all__ = [
    "TessikError",
    "CorruptDataError",
    "TruncatedDataError",
    "AssetMismatchError",
    "AssetError",
    "AssetRangeError",
    "LimitError",
]


class TessikError(ValueError):
    """Base class of the errors tessik raises for its own reasons."""


class CorruptDataError(TessikError):
    """The data is not tessik data, or it was damaged."""


class TruncatedDataError(CorruptDataError, EOFError):
    """The data ends before its end mark."""


class AssetMismatchError(TessikError):
    """The data was made with other assets than the codec that reads it."""


class AssetError(TessikError):
    """A word list, router state or table file cannot be used."""


class AssetRangeError(AssetError, IndexError):
    """A number in an asset file does not fit its type (a router count outside 32 bits).

    Also an ``IndexError``, the class such a count raised before this one existed.
    """


class LimitError(TessikError):
    """A limit set by the caller (or a default one) would be exceeded."""
