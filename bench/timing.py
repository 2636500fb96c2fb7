"""Sizes, speeds and (through memprobe) peak memory of every codec on every file."""

from __future__ import annotations

import os
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

from codec_list import CODEC_BY_NAME, BenchError, Codec, is_tessik, select_codecs
from memprobe import measure_memory

BENCH_DIR = Path(__file__).resolve().parent
REPO_ROOT = BENCH_DIR.parent
DEV_CORPUS = REPO_ROOT.parent / "shared" / "corpus" / "dev"
SAMPLE_DIR = BENCH_DIR / "sample"


@dataclass
class Result:
    codec: str
    file: str
    size: int
    nbytes: int
    nchars: int
    comp_s: float
    decomp_s: float
    mem_comp_mb: float | None = None
    mem_decomp_mb: float | None = None

    @property
    def bpc(self) -> float:
        return 8 * self.size / self.nchars

    @property
    def comp_mbs(self) -> float:
        return self.nbytes / 1e6 / self.comp_s

    @property
    def decomp_mbs(self) -> float:
        return self.nbytes / 1e6 / self.decomp_s


@dataclass
class Report:
    folder: str
    runs: int
    clock: str = "cpu"
    files: list[tuple[str, int, int]] = field(default_factory=list)  # name, bytes, chars
    results: list[Result] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)
    init_s: float | None = None
    init_mem_mb: float | None = None
    mem_method: str = ""
    assets: str = "built-in assets"
    versions: dict[str, str] = field(default_factory=dict)
    latency: list = field(default_factory=list)  # latency.LatencyRow, when measured
    messages: list = field(default_factory=list)  # messages.MessageRow, when measured


CLOCKS = {"cpu": time.process_time, "wall": time.perf_counter}


def _time_codec(codec: Codec, comp, decomp, raw: bytes, text: str, runs: int,
                clock: Callable[[], float]) -> tuple[int, float, float, bytes]:
    data = text if codec.text_input else raw
    ctimes, dtimes, sizes = [], [], set()
    packed = b""
    for _ in range(runs):
        t0 = clock()
        packed = comp(data)
        t1 = clock()
        restored = decomp(packed)
        t2 = clock()
        if restored != data:
            raise BenchError(f"round trip failed for {codec.name}")
        ctimes.append(t1 - t0)
        dtimes.append(t2 - t1)
        sizes.add(len(packed))
        del restored
    if len(sizes) != 1:
        raise BenchError(f"{codec.name} gave different sizes on different runs: {sorted(sizes)}")
    return len(packed), statistics.median(ctimes), statistics.median(dtimes), packed


def _list_files(folder: Path, pattern: str) -> list[Path]:
    if not folder.is_dir():
        raise BenchError(f"{folder}: not a folder")
    files = sorted(p for p in folder.glob(pattern) if p.is_file() and not p.name.startswith("."))
    if not files:
        raise BenchError(f"{folder}: no files matching {pattern}")
    return files


def default_folder() -> Path:
    return DEV_CORPUS if DEV_CORPUS.is_dir() else SAMPLE_DIR


def measure(folder: Path, runs: int = 3, pattern: str = "*.txt", codecs: list[str] | None = None,
            vocab: str = "", router: str = "", memory: bool = True, clock: str = "cpu") -> Report:
    if runs < 1:
        raise BenchError("--runs must be at least 1")
    if clock not in CLOCKS:
        raise BenchError(f"unknown clock {clock!r}; choose cpu or wall")
    timer = CLOCKS[clock]
    report = Report(folder=str(folder), runs=runs, clock=clock)
    if vocab or router:
        report.assets = ", ".join(f"{k} {Path(v).name}" for k, v in
                                  (("vocab", vocab), ("router", router)) if v)
    chosen = select_codecs(codecs, report.versions, report.skipped)
    files = _list_files(folder, pattern)
    log = sys.stderr

    if any(is_tessik(c.name) for c in chosen):
        import tessik

        t0 = timer()
        tessik.init(vocab_path=vocab, router_path=router, quiet=True)
        report.init_s = timer() - t0
        if memory:
            report.init_mem_mb, _ = measure_memory(CODEC_BY_NAME["tessik"], "init", "", vocab, router)
        print(f"tessik init: {report.init_s * 1e3:.0f} ms", file=log)

    factories = {c.name: c.factory() for c in chosen}
    with tempfile.TemporaryDirectory(prefix="tessik-bench-") as tmp:
        for path in files:
            raw = path.read_bytes()
            try:
                text = raw.decode("utf-8")
            except UnicodeDecodeError:
                note = f"{path.name} skipped: not valid UTF-8"
                report.skipped.append(note)
                print(f"note: {note}", file=log)
                continue
            if not text:
                report.skipped.append(f"{path.name} skipped: empty")
                continue
            report.files.append((path.name, len(raw), len(text)))
            print(f"{path.name}: {len(raw):,} bytes, {len(text):,} characters", file=log)
            for codec in chosen:
                comp, decomp = factories[codec.name]
                try:
                    size, ct, dt, packed = _time_codec(codec, comp, decomp, raw, text, runs, timer)
                except BenchError as exc:
                    raise BenchError(f"{path.name}: {exc}") from None
                res = Result(codec.name, path.name, size, len(raw), len(text), ct, dt)
                if memory:
                    packed_path = os.path.join(tmp, "packed.bin")
                    Path(packed_path).write_bytes(packed)
                    res.mem_comp_mb, method = measure_memory(codec, "compress", str(path), vocab, router)
                    res.mem_decomp_mb, _ = measure_memory(codec, "decompress", packed_path, vocab, router)
                    report.mem_method = report.mem_method or method
                del packed
                report.results.append(res)
                mem = (f", peak +{res.mem_comp_mb:.1f}/+{res.mem_decomp_mb:.1f} MB"
                       if res.mem_comp_mb is not None and res.mem_decomp_mb is not None else "")
                print(f"  {codec.name:<10} {size:>10,} B  {res.bpc:6.3f} bpc  "
                      f"{res.comp_mbs:8.2f} / {res.decomp_mbs:8.2f} MB/s{mem}", file=log)
    if not report.files:
        raise BenchError(f"{folder}: no usable text files")
    return report
