"""The codecs the benchmark compares, as (compress, decompress) pairs.

Every optional codec names the package it needs; select_codecs() keeps those
whose package imports and notes the others.
"""

from __future__ import annotations

import importlib.util
import platform
import sys
from dataclasses import dataclass
from typing import Callable

INSTALL_HINT = "pip install .[bench]"


class BenchError(Exception):
    """A failure to report as one line (bad folder, failed round trip, ...)."""


@dataclass(frozen=True)
class Codec:
    name: str
    settings: str
    package: str  # import name the codec needs
    text_input: bool  # True: compresses the decoded str, not the bytes
    factory: Callable[[], tuple[Callable, Callable]]


def _tessik():
    import tessik

    return tessik.compress, tessik.decompress


def _tessik_level(level: int):
    """Codec.compress at a level, on the default codec as init left it; the
    unchanged decompressor reads every level."""
    def factory():
        import tessik

        codec = tessik.default_codec()
        return (lambda text: codec.compress(text, level)), codec.decompress
    return factory


def _tessik_context():
    import tessik

    codec = tessik.default_codec().with_method("context")
    return codec.compress, codec.decompress


def _tessik_mix():
    import tessik

    codec = tessik.default_codec().with_method("mix")
    return codec.compress, codec.decompress


def _tessik_word():
    import tessik

    codec = tessik.default_codec().with_method("word")
    return codec.compress, codec.decompress


def _tessik_container():
    """A .tsk file as tessik.open writes it by default: the method chosen per block, one thread."""
    import tessik

    return (lambda text: tessik.compress_tsk(text.encode(), threads=1)), \
        (lambda packed: tessik.decompress_tsk(packed, threads=1).decode())


def is_tessik(name: str) -> bool:
    return name == "tessik" or name.startswith("tessik-")


def _zlib():
    import zlib

    return (lambda d: zlib.compress(d, 9)), zlib.decompress


def _bz2():
    import bz2

    return (lambda d: bz2.compress(d, 9)), bz2.decompress


def _xz():
    import lzma

    preset = 9 | lzma.PRESET_EXTREME
    return (lambda d: lzma.compress(d, format=lzma.FORMAT_XZ, preset=preset)), lzma.decompress


def _zstd(level: int):
    def factory():
        import zstandard

        def comp(d):
            return zstandard.ZstdCompressor(level=level).compress(d)

        def decomp(d):
            return zstandard.ZstdDecompressor().decompress(d)

        return comp, decomp

    return factory


def _brotli():
    import brotli

    return (lambda d: brotli.compress(d, quality=11, lgwin=24)), brotli.decompress


def _ppmd(order: int, mem: int):
    def factory():
        import pyppmd

        # Variant I (PPMd8); the decoder must be given the same order and memory.
        def comp(d):
            return pyppmd.compress(d, max_order=order, mem_size=mem, variant="I")

        def decomp(d):
            return pyppmd.decompress(d, max_order=order, mem_size=mem, variant="I")

        return comp, decomp

    return factory


CODECS = [
    Codec("tessik", "built-in assets", "tessik", True, _tessik),
    *[Codec(f"tessik-{level}", f"level {level}", "tessik", True, _tessik_level(level)) for level in range(2, 10)],
    Codec("tessik-context", "context method", "tessik", True, _tessik_context),
    Codec("tessik-word", "word method", "tessik", True, _tessik_word),
    Codec("tessik-mix", "mix method", "tessik", True, _tessik_mix),
    Codec("tessik-tsk", ".tsk default (method per block), 1 thread", "tessik", True, _tessik_container),
    Codec("zlib-9", "level 9", "zlib", False, _zlib),
    Codec("bz2-9", "level 9", "bz2", False, _bz2),
    Codec("xz-9e", "preset 9 + PRESET_EXTREME", "lzma", False, _xz),
    Codec("zstd-19", "level 19", "zstandard", False, _zstd(19)),
    Codec("zstd-22", "level 22 (ultra)", "zstandard", False, _zstd(22)),
    Codec("brotli-11", "quality 11, lgwin 24", "brotli", False, _brotli),
    Codec("ppmd-6", "PPMd8, order 6, 256 MiB", "pyppmd", False, _ppmd(6, 256 << 20)),
    Codec("ppmd-8", "PPMd8, order 8, 1 GiB", "pyppmd", False, _ppmd(8, 1 << 30)),
]
CODEC_BY_NAME = {c.name: c for c in CODECS}


def package_version(package: str) -> str:
    if package in ("zlib", "bz2", "lzma"):
        return f"Python {platform.python_version()}"
    try:
        from importlib.metadata import version

        return version(package)
    except Exception:
        return "?"


def select_codecs(names: list[str] | None, versions: dict[str, str], skipped: list[str]) -> list[Codec]:
    """The codecs asked for (all by default) whose package imports; notes the others in `skipped`."""
    if names:
        unknown = [n for n in names if n not in CODEC_BY_NAME]
        if unknown:
            raise BenchError(f"unknown codec(s) {', '.join(unknown)}; "
                             f"choose from {', '.join(CODEC_BY_NAME)}")
        wanted = [CODEC_BY_NAME[n] for n in names]
    else:
        wanted = list(CODECS)
    chosen = []
    missing: dict[str, list[str]] = {}
    for codec in wanted:
        if importlib.util.find_spec(codec.package) is None:
            missing.setdefault(codec.package, []).append(codec.name)
        else:
            chosen.append(codec)
            versions[codec.name] = package_version(codec.package)
    if "tessik" in missing:
        raise BenchError("the tessik module is not importable: install it first (pip install .)")
    for package, names_ in missing.items():
        note = f"{', '.join(names_)} skipped: {package} is not installed ({INSTALL_HINT})"
        skipped.append(note)
        print(f"note: {note}", file=sys.stderr)
    return chosen
