#!/usr/bin/env python3
"""What bigger priming tables buy: the size/gain curve of the context method's tables.

    python bench/priming_curve.py [--points NAME ...] [--point LABEL:KNOB=N,...]
                                  [--messages N] [--runs N] [--jobs N] [--keep DIR]

Every point is a set of pruning options of tools/assets/build_context_tables.py
(the engine's counting over the training corpus, never the dev set). For each,
the tables are counted and xz-compressed as the assets are, then the context
method is loaded with them (Codec(method="context", tables_path=...)) and
measured on:
  dev       every file of the dev set compressed whole: total bits per character
  dialogue, web, wiki
            the message sets of bench/context.py (each message compressed alone):
            bits per character over the set
  gain      bits per character against the first point (today's tables), on the
            dev set and on the three message sets together; and per MB of xz
            the point adds
  time      mean compress and decompress time of one message call against the
            first point (best of --runs passes, process CPU time, all points
            timed side by side in one process, taking turns)
  load      time to make the codec (word list and tables; best of --runs, one
            after another) and the resident memory of a fresh process that
            has made one and compressed a few bytes (the same for every point
            but the tables)
Every output is checked to decompress to its input. --keep DIR keeps the
xz-compressed tables of every point there.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools" / "assets"))

import build_context_tables as builder  # noqa: E402
from context import DEV, TRAIN, best_time, message_sets  # noqa: E402

# Named points: today's tables first (every gain and ratio is against it).
# "1 knob" points change one option of today's; the frontier keeps the word
# preset's cheap options (at most 512 successors, extra keys seen 3 times,
# a word's own rows from 5 sightings) and lowers the minimum counts.
_WIDE = {"max_successors": 512, "extra_min_count": 3, "max_extra_keys": 65536, "word_min_count": 5}
POINTS: dict[str, dict[str, int]] = {
    "today": {},
    "1 knob: o2>=10": {"min_count_order2": 10},
    "1 knob: o2>=5": {"min_count_order2": 5},
    "1 knob: o2>=3": {"min_count_order2": 3},
    "1 knob: o1>=4": {"min_count_order1": 4},
    "1 knob: o1>=2": {"min_count_order1": 2},
    "1 knob: o1>=1": {"min_count_order1": 1},
    "1 knob: succ<=512": {"max_successors": 512},
    "1 knob: succ<=1024": {"max_successors": 1024},
    "1 knob: extra>=3": {"extra_min_count": 3, "max_extra_keys": 65536},
    "1 knob: rows>=5": {"word_min_count": 5},
    "frontier: o1>=10 o2>=20": dict(_WIDE),
    "frontier: o1>=4 o2>=20": {**_WIDE, "min_count_order1": 4},
    "frontier: o1>=3 o2>=20": {**_WIDE, "min_count_order1": 3},
    "frontier: o1>=3 o2>=10": {**_WIDE, "min_count_order1": 3, "min_count_order2": 10},
    "frontier: o1>=2 o2>=10": {**_WIDE, "min_count_order1": 2, "min_count_order2": 10},
    "frontier: o1>=2 o2>=7": {**_WIDE, "min_count_order1": 2, "min_count_order2": 7},
    "frontier: o1>=2 o2>=5 (word preset)": dict(builder.PRESETS["word"][1]),
    "frontier: o1>=2 o2>=4": {**_WIDE, "min_count_order1": 2, "min_count_order2": 4},
    "frontier: o1>=2 o2>=3": {**_WIDE, "min_count_order1": 2, "min_count_order2": 3},
    "frontier: o1>=2 o2>=2": {**_WIDE, "min_count_order1": 2, "min_count_order2": 2},
}

_CORPUS = b""  # the training corpus, shared with the counting workers by fork


@dataclass
class Point:
    label: str
    pruning: dict[str, int]
    raw_bytes: int = 0
    xz_bytes: int = 0
    path: str = ""
    bpc: dict[str, float] = field(default_factory=dict)
    load_s: float = 0.0
    load_rss: int = 0
    comp_us: float = 0.0
    decomp_us: float = 0.0


def parse_point(text: str) -> tuple[str, dict[str, int]]:
    label, _, knobs = text.partition(":")
    pruning = {}
    for item in filter(None, knobs.split(",")):
        key, _, value = item.partition("=")
        key = key.strip().replace("-", "_")
        if key not in builder.KNOBS:
            raise SystemExit(f"unknown knob {key!r} (one of {', '.join(builder.KNOBS)})")
        pruning[key] = int(value)
    return label, pruning


def count_point(label: str, pruning: dict[str, int], folder: str) -> tuple[int, int, str]:
    tables = builder.count_tables(_CORPUS, **pruning)
    path = Path(folder) / ("".join(c if c.isalnum() or c in "=-" else "_" for c in label) + ".bin")
    path.write_bytes(tables)
    path.with_suffix(".bin.xz").write_bytes(builder.pack(tables))
    return len(tables), path.with_suffix(".bin.xz").stat().st_size, str(path)


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure_point(path: str, dev: str, count: int) -> tuple[dict[str, float], int]:
    """Sizes and resident memory of one point, in a fresh process."""
    import tessik

    codec = tessik.Codec(method="context", tables_path=path)
    codec.compress(b"warm up")
    rss = resident_bytes()
    bpc = {}
    bits = chars = 0
    for p in sorted(Path(dev).glob("*.txt")):
        data = p.read_bytes()
        packed = codec.compress(data)
        if codec.decompress_bytes(packed) != data:
            raise AssertionError(f"{p.name} did not come back")
        bits += 8 * len(packed)
        chars += len(data.decode("utf-8", "replace"))
    bpc["dev"] = bits / chars
    all_bits = all_chars = 0
    for name, msgs in message_sets(Path(dev), count).items():
        packed = [codec.compress(m) for m in msgs]
        if any(codec.decompress_bytes(z) != m for z, m in zip(packed, msgs)):
            raise AssertionError(f"a message of the {name} set did not come back")
        set_bits, set_chars = 8 * sum(map(len, packed)), sum(len(m.decode("utf-8", "replace")) for m in msgs)
        bpc[name] = set_bits / set_chars
        all_bits += set_bits
        all_chars += set_chars
    bpc["messages"] = all_bits / all_chars
    return bpc, rss


def time_points(points: list[Point], dev: Path, count: int, runs: int) -> None:
    """Per-call times of every point, side by side: each pass takes every point in turn."""
    import tessik

    msgs = [m for ms in message_sets(dev, count).values() for m in ms]
    codecs = []
    for p in points:
        p.load_s = float("inf")
        for _ in range(runs):
            started = time.perf_counter()
            codec = tessik.Codec(method="context", tables_path=p.path)
            p.load_s = min(p.load_s, time.perf_counter() - started)
        codecs.append(codec)
    packed = [[c.compress(m) for m in msgs] for c in codecs]
    best_c = [float("inf")] * len(points)
    best_d = [float("inf")] * len(points)
    for _ in range(runs):
        for k, c in enumerate(codecs):
            best_c[k] = min(best_c[k], best_time(c.compress, msgs, 1))
            best_d[k] = min(best_d[k], best_time(c.decompress_bytes, packed[k], 1))
    for k, p in enumerate(points):
        p.comp_us = best_c[k] / len(msgs) * 1e6
        p.decomp_us = best_d[k] / len(msgs) * 1e6


def main() -> None:
    global _CORPUS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", nargs="*", metavar="NAME", help=f"named points (default all): {', '.join(POINTS)}")
    ap.add_argument("--point", action="append", default=[], metavar="LABEL:KNOB=N,...",
                    help="a further point, e.g. 'mine:min_count_order2=8,max_successors=512'")
    ap.add_argument("--messages", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--corpus", type=Path, default=DEV)
    ap.add_argument("--train", type=Path, default=TRAIN)
    ap.add_argument("--keep", type=Path, help="keep each point's .bin.xz in this folder")
    args = ap.parse_args()

    chosen = {"today": POINTS["today"]}
    for name in args.points if args.points is not None else POINTS:
        if name not in POINTS:
            raise SystemExit(f"unknown point {name!r}")
        chosen[name] = POINTS[name]
    chosen.update(parse_point(t) for t in args.point)
    points = [Point(label, pruning) for label, pruning in chosen.items()]

    _CORPUS, files = builder.read_corpus(args.train)
    with tempfile.TemporaryDirectory() as folder:
        started = time.perf_counter()
        with ProcessPoolExecutor(args.jobs, mp_context=multiprocessing.get_context("fork")) as pool:
            for p, (raw, xz, path) in zip(points, pool.map(count_point, [p.label for p in points],
                                                         [p.pruning for p in points], [folder] * len(points))):
                p.raw_bytes, p.xz_bytes, p.path = raw, xz, path
        _CORPUS = b""
        counted = time.perf_counter() - started
        with ProcessPoolExecutor(args.jobs, mp_context=multiprocessing.get_context("spawn"),
                                 max_tasks_per_child=1) as pool:
            for p, (bpc, rss) in zip(points, pool.map(measure_point, [p.path for p in points],
                                                     [str(args.corpus)] * len(points), [args.messages] * len(points))):
                p.bpc, p.load_rss = bpc, rss
        time_points(points, args.corpus, args.messages, args.runs)
        if args.keep:
            args.keep.mkdir(parents=True, exist_ok=True)
            for p in points:
                xz = Path(p.path).with_suffix(".bin.xz")
                (args.keep / xz.name).write_bytes(xz.read_bytes())

    base = points[0]
    print(f"training corpus: {files} files, {len(builder.read_corpus(args.train)[0]):,} bytes "
          f"(all points counted in {counted:.0f} s); dev set {args.corpus}; "
          f"{args.messages} messages a set; times best of {args.runs}\n")
    print("| point | xz MB | raw MB | bpc dev | dialogue | web | wiki | gain dev | gain msgs | "
          "gain/MB dev, msgs | compress time | decompress time | load ms | RSS MB |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for p in sorted(points, key=lambda p: p.xz_bytes):
        gain_dev = p.bpc["dev"] - base.bpc["dev"]
        gain_msg = p.bpc["messages"] - base.bpc["messages"]
        extra_mb = (p.xz_bytes - base.xz_bytes) / 1e6
        per_mb = f"{gain_dev / extra_mb:+.3f}, {gain_msg / extra_mb:+.3f}" if extra_mb > 0.03 else ""
        print(f"| {p.label} | {p.xz_bytes / 1e6:.2f} | {p.raw_bytes / 1e6:.2f} | {p.bpc['dev']:.4f} | "
              f"{p.bpc['dialogue']:.4f} | {p.bpc['web']:.4f} | {p.bpc['wiki']:.4f} | {gain_dev:+.4f} | "
              f"{gain_msg:+.4f} | {per_mb} | {p.comp_us / base.comp_us:.2f}x | {p.decomp_us / base.decomp_us:.2f}x | "
              f"{p.load_s * 1e3:.0f} | {p.load_rss / 1e6:.1f} |")
    print(f"\n'today' per call: compress {base.comp_us:.1f} us, decompress {base.decomp_us:.1f} us")
    print("knobs: " + "; ".join(f"{p.label} = " + (" ".join(f"{k}={v}" for k, v in sorted(p.pruning.items()))
                                                   or "engine defaults") for p in points))


if __name__ == "__main__":
    main()
