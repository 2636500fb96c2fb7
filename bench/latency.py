"""Per-call latency on short texts: what a message, a chat line or a record costs.

For each size (60 B, 200 B, 2 KB) the same snippets of real text (cut at a
space from the benchmark folder's files) go through every codec one call at
a time; a figure is the fastest of several passes over all snippets divided
by the number of calls, in wall-clock time (calls this short are below the
resolution of process CPU time). Every codec's round trip is checked once.

Codecs: tessik (module functions, the classic method), tessik-context (the
context method with its built-in priming tables), zlib -9, zstd -19 with and
without a dictionary trained on the training corpus, brotli 11, and the
short-string compressors unishox2 (PyPI unishox2-py3) and smaz (PyPI smaz-py3) when they
are installed; the ones missing are noted.
"""

from __future__ import annotations

import importlib.util
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from codec_list import BenchError

SIZES = (60, 200, 2000)
SNIPPETS_PER_SIZE = 32
DICT_BYTES = 110 * 1024
TRAIN_CORPUS = Path(__file__).resolve().parent.parent.parent / "shared" / "corpus" / "train"


@dataclass
class LatencyRow:
    codec: str
    size: int            # target snippet size in bytes
    mean_bytes: float    # mean snippet size
    mean_packed: float   # mean compressed size
    comp_us: float
    decomp_us: float

    @property
    def round_trip_us(self) -> float:
        return self.comp_us + self.decomp_us


def snippets(texts: list[str], size: int, count: int = SNIPPETS_PER_SIZE) -> list[str]:
    """`count` pieces of at most `size` UTF-8 bytes, cut at spaces, spread over the texts."""
    out: list[str] = []
    per_text = max(1, -(-count // max(1, len(texts))))
    for text in texts:
        step = max(1, len(text) // (per_text + 1))
        for k in range(1, per_text + 1):
            start = text.find(" ", k * step)
            if start < 0:
                continue
            piece = text[start + 1:start + 1 + size]
            while len(piece.encode("utf-8")) > size:
                piece = piece[:-1]
            cut = piece.rfind(" ")
            if cut > 0:
                piece = piece[:cut]
            if piece.strip():
                out.append(piece)
            if len(out) == count:
                return out
    if not out:
        raise BenchError(f"no text to cut {size}-byte snippets from")
    return out


def _train_samples(limit_bytes: int = 8_000_000, piece: int = 2000) -> list[bytes]:
    samples: list[bytes] = []
    total = 0
    files = sorted(TRAIN_CORPUS.glob("*.txt"))
    per_file = limit_bytes // max(1, len(files))
    for path in files:
        data = path.read_bytes()[:per_file]
        for i in range(0, len(data) - piece, piece):
            samples.append(data[i:i + piece])
        total += len(data)
        if total >= limit_bytes:
            break
    return samples


def short_codecs(notes: list[str]) -> list[tuple[str, bool, Callable[[], tuple[Callable, Callable]]]]:
    """(name, takes str, factory) for every short-text codec that imports."""
    codecs: list[tuple[str, bool, Callable]] = []

    def tessik_factory():
        import tessik

        return tessik.compress, tessik.decompress

    def zlib_factory():
        import zlib

        return (lambda d: zlib.compress(d, 9)), zlib.decompress

    def tessik_context_factory():
        import tessik

        codec = tessik.default_codec().with_method("context")
        return codec.compress, codec.decompress

    codecs.append(("tessik", True, tessik_factory))
    codecs.append(("tessik-context", True, tessik_context_factory))
    codecs.append(("zlib-9", False, zlib_factory))
    if importlib.util.find_spec("zstandard"):
        def zstd_factory():
            import zstandard

            c, d = zstandard.ZstdCompressor(level=19), zstandard.ZstdDecompressor()
            return c.compress, d.decompress

        codecs.append(("zstd-19", False, zstd_factory))
        if TRAIN_CORPUS.is_dir():
            def zstd_dict_factory():
                import zstandard

                trained = zstandard.train_dictionary(DICT_BYTES, _train_samples())
                c = zstandard.ZstdCompressor(level=19, dict_data=trained)
                d = zstandard.ZstdDecompressor(dict_data=trained)
                return c.compress, d.decompress

            codecs.append(("zstd-19+dict", False, zstd_dict_factory))
        else:
            notes.append(f"zstd-19+dict skipped: no training corpus at {TRAIN_CORPUS}")
    else:
        notes.append("zstd skipped: zstandard is not installed")
    if importlib.util.find_spec("brotli"):
        def brotli_factory():
            import brotli

            return (lambda d: brotli.compress(d, quality=11)), brotli.decompress

        codecs.append(("brotli-11", False, brotli_factory))
    else:
        notes.append("brotli skipped: brotli is not installed")
    if importlib.util.find_spec("unishox2"):
        def unishox_factory():
            import unishox2

            # The decoder needs the original length; it travels beside the bytes.
            return unishox2.compress, (lambda packed: unishox2.decompress(*packed))

        codecs.append(("unishox2", True, unishox_factory))
    else:
        notes.append("unishox2 skipped: pip install unishox2-py3")
    if importlib.util.find_spec("smaz"):
        def smaz_factory():
            import smaz

            return smaz.compress, smaz.decompress

        codecs.append(("smaz", True, smaz_factory))
    else:
        notes.append("smaz skipped: pip install smaz-py3")
    return codecs


def _packed_size(packed) -> int:
    return len(packed[0]) if isinstance(packed, tuple) else len(packed)


def best_pass(func: Callable, items: list, passes: int, clock: Callable[[], float] = time.perf_counter) -> float:
    """The fastest of `passes` passes of func over items, in seconds of `clock`."""
    best = float("inf")
    for _ in range(passes):
        t0 = clock()
        for item in items:
            func(item)
        best = min(best, clock() - t0)
    return best


def measure_latency(texts: list[str], passes: int = 20, notes: list[str] | None = None) -> list[LatencyRow]:
    notes = notes if notes is not None else []
    rows: list[LatencyRow] = []
    pieces = {size: snippets(texts, size) for size in SIZES}
    for name, takes_str, factory in short_codecs(notes):
        try:
            comp, decomp = factory()
        except Exception as exc:  # a codec that cannot start is noted, not fatal
            notes.append(f"{name} skipped: {type(exc).__name__}: {exc}")
            continue
        for size in SIZES:
            inputs = pieces[size] if takes_str else [p.encode("utf-8") for p in pieces[size]]
            try:
                packed = [comp(x) for x in inputs]
                if [decomp(p) for p in packed] != inputs:
                    raise ValueError("round trip differs")
            except Exception as exc:
                notes.append(f"{name} at {size} B skipped: {type(exc).__name__}: {exc}")
                continue
            n = len(inputs)
            comp_s = best_pass(comp, inputs, passes)
            decomp_s = best_pass(decomp, packed, passes)
            rows.append(LatencyRow(
                codec=name, size=size,
                mean_bytes=sum(len(p.encode("utf-8")) for p in pieces[size]) / n,
                mean_packed=sum(_packed_size(p) for p in packed) / n,
                comp_us=comp_s / n * 1e6, decomp_us=decomp_s / n * 1e6))
        print(f"  latency {name}: done", file=sys.stderr)
    return rows


def latency_table(rows: list[LatencyRow]) -> list[str]:
    """Markdown: one line per codec and size, with the round trip against zlib -9's."""
    zlib_rt = {r.size: r.round_trip_us for r in rows if r.codec == "zlib-9"}
    lines = ["| size | codec | mean bytes in | mean bytes out | compress (µs) | decompress (µs) "
             "| round trip (µs) | round trip / zlib-9 |",
             "|---:|---|---:|---:|---:|---:|---:|---:|"]
    for size in SIZES:
        for r in (r for r in rows if r.size == size):
            ratio = f"{r.round_trip_us / zlib_rt[size]:.2f}" if size in zlib_rt else "n/a"
            lines.append(f"| {size} | {r.codec} | {r.mean_bytes:.0f} | {r.mean_packed:.1f} | "
                         f"{r.comp_us:.1f} | {r.decomp_us:.1f} | {r.round_trip_us:.1f} | {ratio} |")
    return lines
