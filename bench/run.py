#!/usr/bin/env python3
"""Benchmark tessik against general-purpose compressors on a folder of text files.

    python bench/run.py [FOLDER] [--out DIR] [--runs N] [--codecs tessik,xz-9e,...]

For every file and codec, in one run of this script: compressed size, bits per
character, compression and decompression speed (MB = 10^6 bytes of the original
file, per second of process CPU time unless --clock wall), each the median of N
runs with the round trip checked on every run, and
the peak memory of one compression and one decompression, each measured in a
fresh subprocess. Writes results.md, results.json and size_vs_speed.png to the
results folder and prints the tables.

tessik compresses the decoded str (what a user hands it); the other codecs get
the file's bytes. Bits per character always divide by the number of characters
of the decoded text, so all codecs are compared on the same denominator.

zstandard, brotli, pyppmd and matplotlib are optional (``pip install .[bench]``);
codecs whose package is missing are skipped with a note, and so is the chart.
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

BENCH_DIR = Path(__file__).resolve().parent
REPO_ROOT = BENCH_DIR.parent
DEV_CORPUS = REPO_ROOT.parent / "shared" / "corpus" / "dev"
SAMPLE_DIR = BENCH_DIR / "sample"
DEFAULT_OUT = BENCH_DIR / "results"
INSTALL_HINT = "pip install .[bench]"


class BenchError(Exception):
    """A failure to report as one line (bad folder, failed round trip, ...)."""


# ---------------------------------------------------------------- codecs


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


def _package_version(package: str) -> str:
    if package in ("zlib", "bz2", "lzma"):
        return f"Python {platform.python_version()}"
    try:
        from importlib.metadata import version

        return version(package)
    except Exception:
        return "?"


# ---------------------------------------------------------------- peak memory


def _status_kib(field_name: str) -> int:
    with open("/proc/self/status") as fh:
        match = re.search(rf"^{field_name}:\s+(\d+) kB", fh.read(), re.M)
    if not match:
        raise OSError(f"{field_name} not in /proc/self/status")
    return int(match.group(1))


def _probe(codec_name: str, op: str, path: str, vocab: str, router: str) -> dict:
    """Run one operation in this (fresh) process and return its peak memory.

    Linux: the peak resident set size is reset through /proc/self/clear_refs
    just before the call, so VmHWM afterwards minus VmRSS before is the memory
    the call added at its peak. Elsewhere: the growth of ru_maxrss, which
    misses peaks lower than what the process reached while importing.
    """
    codec = CODEC_BY_NAME[codec_name]
    comp, decomp = codec.factory()
    if codec.name == "tessik" and op != "init":
        import tessik

        tessik.init(vocab_path=vocab, router_path=router, quiet=True)
    raw = Path(path).read_bytes() if path else b""
    if op == "init":
        import tessik

        def func(_):
            return tessik.init(vocab_path=vocab, router_path=router, quiet=True)
        arg = None
    elif op == "compress":
        func, arg = comp, (raw.decode("utf-8") if codec.text_input else raw)
    else:
        func, arg = decomp, raw
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        before = _status_kib("VmRSS")
        result = func(arg)
        peak = _status_kib("VmHWM")
        method = "VmHWM"
    except OSError:
        import resource

        scale = 1 if sys.platform.startswith("linux") else 1024  # macOS reports bytes
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // scale
        result = func(arg)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // scale
        method = "ru_maxrss"
    del result
    return {"peak_kib": max(0, peak - before), "method": method}


def _measure_memory(codec: Codec, op: str, path: str, vocab: str, router: str) -> tuple[float | None, str]:
    cmd = [sys.executable, str(Path(__file__).resolve()), "--probe", codec.name, op,
           path, "--vocab", vocab, "--router", router]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        print(f"    memory probe failed for {codec.name} {op}: {last}", file=sys.stderr)
        return None, ""
    data = json.loads(proc.stdout.strip().splitlines()[-1])
    return data["peak_kib"] * 1024 / 1e6, data["method"]


# ---------------------------------------------------------------- measuring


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


def _select_codecs(names: list[str] | None, report: Report) -> list[Codec]:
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
            report.versions[codec.name] = _package_version(codec.package)
    if "tessik" in missing:
        raise BenchError("the tessik module is not importable: install it first (pip install .)")
    for package, names_ in missing.items():
        note = f"{', '.join(names_)} skipped: {package} is not installed ({INSTALL_HINT})"
        report.skipped.append(note)
        print(f"note: {note}", file=sys.stderr)
    return chosen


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
    chosen = _select_codecs(codecs, report)
    files = _list_files(folder, pattern)
    log = sys.stderr

    if any(c.name == "tessik" for c in chosen):
        import tessik

        t0 = timer()
        tessik.init(vocab_path=vocab, router_path=router, quiet=True)
        report.init_s = timer() - t0
        if memory:
            report.init_mem_mb, _ = _measure_memory(CODEC_BY_NAME["tessik"], "init", "", vocab, router)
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
                    res.mem_comp_mb, method = _measure_memory(codec, "compress", str(path), vocab, router)
                    res.mem_decomp_mb, _ = _measure_memory(codec, "decompress", packed_path, vocab, router)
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


# ---------------------------------------------------------------- output


def _fmt_mem(value: float | None) -> str:
    return "n/a" if value is None else f"{value:.1f}"


def totals(report: Report) -> list[dict]:
    """Weighted totals per codec: summed sizes and times, largest peak memory."""
    rows = []
    codec_names = list(dict.fromkeys(r.codec for r in report.results))
    for name in codec_names:
        rs = [r for r in report.results if r.codec == name]
        size = sum(r.size for r in rs)
        nbytes = sum(r.nbytes for r in rs)
        nchars = sum(r.nchars for r in rs)
        mc = [r.mem_comp_mb for r in rs if r.mem_comp_mb is not None]
        md = [r.mem_decomp_mb for r in rs if r.mem_decomp_mb is not None]
        rows.append({
            "codec": name,
            "size": size,
            "bytes": nbytes,
            "chars": nchars,
            "bpc": 8 * size / nchars,
            "comp_mbs": nbytes / 1e6 / sum(r.comp_s for r in rs),
            "decomp_mbs": nbytes / 1e6 / sum(r.decomp_s for r in rs),
            "mem_comp_mb": max(mc) if mc else None,
            "mem_decomp_mb": max(md) if md else None,
        })
    return rows


def _table(rows: list[dict], assets: str) -> list[str]:
    lines = ["| codec | settings | size (bytes) | bits/char | ratio | comp MB/s | decomp MB/s "
             "| peak mem comp (MB) | peak mem decomp (MB) |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        settings = assets if r["codec"] == "tessik" else CODEC_BY_NAME[r["codec"]].settings
        lines.append(
            f"| {r['codec']} | {settings} | {r['size']:,} | {r['bpc']:.3f} | "
            f"{r['bytes'] / r['size']:.2f} | {r['comp_mbs']:.2f} | {r['decomp_mbs']:.2f} | "
            f"{_fmt_mem(r['mem_comp_mb'])} | {_fmt_mem(r['mem_decomp_mb'])} |")
    return lines


def to_markdown(report: Report) -> str:
    nbytes = sum(b for _, b, _ in report.files)
    nchars = sum(c for _, _, c in report.files)
    out = ["# tessik benchmark", ""]
    out.append(f"Folder `{report.folder}`: {len(report.files)} files, {nbytes:,} bytes, "
               f"{nchars:,} characters. Each figure is the median of {report.runs} run(s); "
               f"every run checks the round trip.")
    out.append("")
    out.append(f"Machine: {platform.machine()}, {os.cpu_count()} cores, "
               f"Python {platform.python_version()}, {platform.system()} {platform.release()}. "
               f"Versions: " + ", ".join(f"{k} {v}" for k, v in report.versions.items()) + ".")
    out.append("")
    out.append("- bits/char: 8 x compressed bytes / characters of the decoded text; "
               "ratio: original bytes / compressed bytes.")
    clock_note = ("CPU time of the process (time.process_time), so that other load on "
                  "the machine does not count" if report.clock == "cpu"
                  else "wall-clock time (time.perf_counter)")
    out.append(f"- MB/s: 10^6 bytes of the original file per second of {clock_note}; "
               "every codec runs on one thread. tessik is given the decoded str and "
               "returns a str, the others bytes.")
    if report.mem_method == "VmHWM":
        out.append("- Peak memory: one call in a fresh subprocess per codec, file and direction; "
                   "peak resident set size during the call (VmHWM, reset through "
                   "/proc/self/clear_refs just before it) minus the resident set size just "
                   "before it. The input, and for tessik the loaded assets, are in the baseline. "
                   "Totals show the largest peak over the files.")
    elif report.mem_method:
        out.append("- Peak memory: growth of ru_maxrss over one call in a fresh subprocess "
                   "(a lower bound). Totals show the largest peak over the files.")
    else:
        out.append("- Peak memory: not measured.")
    if report.init_s is not None:
        mem = "" if report.init_mem_mb is None else f", +{report.init_mem_mb:.1f} MB resident"
        out.append(f"- tessik init (vocabulary and router load, timed once, not in the figures): "
                   f"{report.init_s * 1e3:.0f} ms{mem}.")
    for note in report.skipped:
        out.append(f"- Note: {note}.")
    out += ["", "## Total over all files", ""]
    out += _table(totals(report), report.assets)

    codec_names = list(dict.fromkeys(r.codec for r in report.results))
    out += ["", "## Bits per character by file", ""]
    out.append("| file | characters | " + " | ".join(codec_names) + " |")
    out.append("|---|---:|" + "---:|" * len(codec_names))
    by_key = {(r.file, r.codec): r for r in report.results}
    for name, _, chars in report.files:
        cells = [f"{by_key[(name, c)].bpc:.3f}" for c in codec_names]
        best = min(cells, key=float)
        cells = [f"**{c}**" if c == best else c for c in cells]
        out.append(f"| {name} | {chars:,} | " + " | ".join(cells) + " |")

    out += ["", "## Per file", ""]
    for name, b, chars in report.files:
        out.append(f"### {name} ({b:,} bytes, {chars:,} characters)")
        out.append("")
        rows = []
        for c in codec_names:
            r = by_key[(name, c)]
            rows.append({"codec": c, "size": r.size, "bytes": r.nbytes, "bpc": r.bpc,
                         "comp_mbs": r.comp_mbs, "decomp_mbs": r.decomp_mbs,
                         "mem_comp_mb": r.mem_comp_mb, "mem_decomp_mb": r.mem_decomp_mb})
        out += _table(rows, report.assets)
        out.append("")
    return "\n".join(out).rstrip() + "\n"


def to_json(report: Report) -> dict:
    return {
        "folder": report.folder,
        "runs": report.runs,
        "clock": report.clock,
        "memory_method": report.mem_method,
        "tessik_init_s": report.init_s,
        "tessik_init_mem_mb": report.init_mem_mb,
        "versions": report.versions,
        "skipped": report.skipped,
        "files": [{"file": n, "bytes": b, "chars": c} for n, b, c in report.files],
        "results": [{"codec": r.codec, "file": r.file, "size": r.size, "bpc": r.bpc,
                     "comp_s": r.comp_s, "decomp_s": r.decomp_s,
                     "comp_mbs": r.comp_mbs, "decomp_mbs": r.decomp_mbs,
                     "mem_comp_mb": r.mem_comp_mb, "mem_decomp_mb": r.mem_decomp_mb}
                    for r in report.results],
        "totals": totals(report),
    }


def write_chart(report: Report, path: Path) -> bool:
    """Scatter of bits per character against compression speed; False if no matplotlib."""
    if importlib.util.find_spec("matplotlib") is None:
        note = f"chart skipped: matplotlib is not installed ({INSTALL_HINT})"
        report.skipped.append(note)
        print(f"note: {note}", file=sys.stderr)
        return False
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(9, 6), dpi=110)
    cmap = plt.get_cmap("tab10")
    rows = totals(report)
    for i, row in enumerate(rows):
        color = cmap(i % 10)
        per_file = [r for r in report.results if r.codec == row["codec"]]
        ax.scatter([r.comp_mbs for r in per_file], [r.bpc for r in per_file],
                   s=14, color=color, alpha=0.3, linewidths=0)
        marker = "*" if row["codec"] == "tessik" else "o"
        ax.scatter([row["comp_mbs"]], [row["bpc"]], s=160 if marker == "*" else 60,
                   color=color, marker=marker, edgecolors="black", linewidths=0.6,
                   label=row["codec"], zorder=3)
    ax.set_xscale("log")
    ax.autoscale_view()
    # Label the total marks, pushing a label down while it would overlap one
    # already placed (codecs with equal results sit on the same spot).
    placed: list[tuple[float, float]] = []
    for row in sorted(rows, key=lambda r: -r["bpc"]):
        px, py = ax.transData.transform((row["comp_mbs"], row["bpc"]))
        dy = 6.0
        while any(abs(px - qx) < 80 and abs(py + dy - qy) < 13 for qx, qy in placed):
            dy -= 13
        placed.append((px, py + dy))
        ax.annotate(row["codec"], (row["comp_mbs"], row["bpc"]), textcoords="offset pixels",
                    xytext=(8, dy), fontsize=9)
    ax.set_xlabel("compression speed (MB/s, log scale)")
    ax.set_ylabel("bits per character (lower is better)")
    nfiles = len(report.files)
    ax.set_title(f"Size vs. compression speed: {Path(report.folder).name} "
                 f"({nfiles} files; large marks = total, small = per file)")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="best", fontsize=8)
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return True


def run_benchmark(folder: str | os.PathLike | None = None, out_dir: str | os.PathLike | None = None,
                  runs: int = 3, pattern: str = "*.txt", codecs: list[str] | None = None,
                  vocab: str = "", router: str = "", memory: bool = True,
                  chart: bool = True, clock: str = "cpu") -> Report:
    """Measure, print the Markdown tables, and write results.md/.json and the chart."""
    for path, what in ((vocab, "vocabulary file"), (router, "router state file")):
        # tessik.init falls back to its built-in assets for an unreadable path;
        # a benchmark of the wrong assets is worse than no benchmark.
        if path and not os.access(path, os.R_OK):
            raise BenchError(f"cannot read {what} {path}")
    folder_path = Path(folder) if folder else default_folder()
    out_path = Path(out_dir) if out_dir else DEFAULT_OUT
    report = measure(folder_path, runs=runs, pattern=pattern, codecs=codecs,
                     vocab=vocab, router=router, memory=memory, clock=clock)
    try:
        out_path.mkdir(parents=True, exist_ok=True)
        if chart:
            write_chart(report, out_path / "size_vs_speed.png")
        markdown = to_markdown(report)
        (out_path / "results.md").write_text(markdown, encoding="utf-8")
        (out_path / "results.json").write_text(json.dumps(to_json(report), indent=1) + "\n",
                                               encoding="utf-8")
    except OSError as exc:
        raise BenchError(f"cannot write results to {out_path}: {exc.strerror or exc}") from None
    print(markdown)
    print(f"results written to {out_path}", file=sys.stderr)
    return report


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--probe"]:
        p = argparse.ArgumentParser(prog="run.py --probe")
        p.add_argument("codec")
        p.add_argument("op", choices=["init", "compress", "decompress"])
        p.add_argument("path")
        p.add_argument("--vocab", default="")
        p.add_argument("--router", default="")
        a = p.parse_args(argv[1:])
        print(json.dumps(_probe(a.codec, a.op, a.path, a.vocab, a.router)))
        return 0

    parser = argparse.ArgumentParser(
        prog="bench/run.py",
        description="Compare tessik with zlib, bz2, xz, zstd, brotli and PPMd on a folder of text files.")
    parser.add_argument("folder", nargs="?", default=None,
                        help=f"folder of text files (default: {DEV_CORPUS} if present, "
                             f"else {SAMPLE_DIR})")
    parser.add_argument("--out", default=None, help=f"results folder (default: {DEFAULT_OUT})")
    parser.add_argument("--runs", type=int, default=3, help="runs per figure, median (default 3)")
    parser.add_argument("--pattern", default="*.txt", help="file name pattern (default *.txt)")
    parser.add_argument("--codecs", default=None,
                        help="comma-separated subset of: " + ", ".join(CODEC_BY_NAME))
    parser.add_argument("--vocab", default="", help="word-list file for tessik.init")
    parser.add_argument("--router", default="", help="router state file for tessik.init")
    parser.add_argument("--no-memory", action="store_true", help="skip the peak-memory subprocesses")
    parser.add_argument("--no-chart", action="store_true", help="do not draw the PNG chart")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu",
                        help="time speeds by process CPU time (default; robust to other load "
                             "on a shared machine) or by wall-clock time")
    args = parser.parse_args(argv)
    codecs = [c.strip() for c in args.codecs.split(",") if c.strip()] if args.codecs else None
    try:
        run_benchmark(args.folder, args.out, runs=args.runs, pattern=args.pattern, codecs=codecs,
                      vocab=args.vocab, router=args.router, memory=not args.no_memory,
                      chart=not args.no_chart, clock=args.clock)
    except BenchError as exc:
        print(f"bench: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
