#!/usr/bin/env python3
"""Benchmark tessik against general-purpose and short-string compressors.

    python bench/run.py [FOLDER] [--out DIR] [--runs N] [--codecs tessik,xz-9e,...]

In one run: for every file and codec the compressed size, bits per character,
compression and decompression speed (MB = 10^6 bytes of the original file,
per second of process CPU time unless --clock wall; median of N runs, round
trip checked on every run) with speeds as multiples of bzip2 -9's, and the
peak memory of one compression and one decompression in a fresh subprocess
(also as a multiple of the input); then per-call latency on 60 B / 200 B /
2 KB snippets against zlib, zstd (with and without a trained dictionary),
brotli, unishox2 and smaz; and, on the dev corpus, the short-message sets
(messages.py: dialogue turns, web lines, Wikipedia paragraphs, each compressed
alone) for both tessik methods, zlib and zstd with a dictionary. Writes results.md, results.json and
size_vs_speed.png to the results folder and prints the tables.

The jobs live beside this file: codec_list.py (the codecs), timing.py
(sizes and speeds), memprobe.py (peak memory, run as a subprocess),
latency.py (short texts), messages.py (message sets) and output.py (Markdown, JSON, chart).

tessik compresses the decoded str (what a user hands it); the other codecs get
the file's bytes. Bits per character always divide by the number of characters
of the decoded text, so all codecs are compared on the same denominator.

zstandard, brotli, pyppmd and matplotlib are optional (``pip install .[bench]``),
and so are unishox2-py3 and smaz-py3; codecs whose package is missing are
skipped with a note, and so is the chart.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

# The job modules sit beside this file (also when tessik bench loads it by path).
sys.path.insert(0, str(Path(__file__).resolve().parent))

from codec_list import CODEC_BY_NAME, BenchError  # noqa: E402,F401
from latency import measure_latency  # noqa: E402
from messages import has_message_sets, measure_messages  # noqa: E402
from output import to_json, to_markdown, write_chart  # noqa: E402
from timing import CLOCKS, DEV_CORPUS, SAMPLE_DIR, Report, default_folder, measure  # noqa: E402

DEFAULT_OUT = Path(__file__).resolve().parent / "results"


def run_benchmark(folder: str | os.PathLike | None = None, out_dir: str | os.PathLike | None = None,
                  runs: int = 3, pattern: str = "*.txt", codecs: list[str] | None = None,
                  vocab: str = "", router: str = "", memory: bool = True,
                  chart: bool = True, clock: str = "cpu", latency: bool = True,
                  messages: bool = True) -> Report:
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
    if latency:
        texts = [p.read_text(encoding="utf-8") for p in sorted(folder_path.glob(pattern))
                 if (p.name, p.stat().st_size) in {(n, b) for n, b, _ in report.files}]
        print("per-call latency on short texts", file=sys.stderr)
        report.latency = measure_latency(texts, notes=report.skipped)
    if messages and has_message_sets(folder_path):
        print("short messages, each compressed alone", file=sys.stderr)
        report.messages = measure_messages(folder_path, runs=runs, notes=report.skipped)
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
    parser.add_argument("--no-latency", action="store_true",
                        help="skip the per-call latency table on short texts")
    parser.add_argument("--no-messages", action="store_true",
                        help="skip the short-message sets (measured when the folder is the dev corpus)")
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu",
                        help="time speeds by process CPU time (default; robust to other load "
                             "on a shared machine) or by wall-clock time")
    args = parser.parse_args(argv)
    codecs = [c.strip() for c in args.codecs.split(",") if c.strip()] if args.codecs else None
    try:
        run_benchmark(args.folder, args.out, runs=args.runs, pattern=args.pattern, codecs=codecs,
                      vocab=args.vocab, router=args.router, memory=not args.no_memory,
                      chart=not args.no_chart, clock=args.clock, latency=not args.no_latency,
                      messages=not args.no_messages)
    except BenchError as exc:
        print(f"bench: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
