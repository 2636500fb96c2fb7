"""Measure the .tsk container: size overhead, thread speed-up, and peak memory against file size.

    python tools/container_measure.py overhead [FOLDER]     # container vs bare engine streams
    python tools/container_measure.py threads [--mb 20]    # 1 vs 2 threads, side by side
    python tools/container_measure.py memory [--mb 30 300] # peak RSS of tessik.open and the CLI

The text for "threads" and "memory" is the first 30 MB of the English training corpus
(../shared/corpus/train/en-*) repeated to the size asked for, written to a temporary folder. Times are wall-clock
seconds, median of --runs; the machine is shared, so compare the figures of one run with each other.
Peak memory is the maximum resident set size that /usr/bin/time -v reports for a child process.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import tessik
from tessik import container

CORPUS = Path(__file__).resolve().parent.parent.parent / "shared" / "corpus"


BASE_TEXT = 30 * 10**6


def make_text(path: Path, size: int) -> None:
    """The first 30 MB of the English training texts, repeated to ``size`` bytes: files of
    every size have the same mix of text, so only their length differs."""
    sources = sorted((CORPUS / "train").glob("en-*.txt"))
    if not sources:
        raise SystemExit(f"no training corpus at {CORPUS / 'train'}")
    base = bytearray()
    for src in sources:
        base += src.read_bytes()[: BASE_TEXT - len(base)]
        if len(base) >= BASE_TEXT:
            break
    written = 0
    with open(path, "wb") as out:
        while written < size:
            piece = base[: size - written]
            out.write(piece)
            written += len(piece)


def overhead(folder: Path) -> None:
    codec = tessik.default_codec()
    bare = packed = original = 0
    for path in sorted(folder.glob("*.txt")):
        data = path.read_bytes()
        original += len(data)
        bare += len(codec.compress(data))
        packed += len(container.compress(data))
    print(f"{folder}: {original:,} bytes of text; bare streams {bare:,} bytes, "
          f"containers {packed:,} bytes: overhead {packed - bare:,} bytes = "
          f"{100 * (packed - bare) / bare:.3f} %")


def threads(mb: int, runs: int) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "text.txt"
        make_text(src, mb * 10**6)
        data = src.read_bytes()
        times = {}
        cpu = {}
        packed = {}

        def timed(key, func):
            start, start_cpu = time.perf_counter(), time.process_time()
            result = func()
            times.setdefault(key, []).append(time.perf_counter() - start)
            cpu.setdefault(key, []).append(time.process_time() - start_cpu)
            return result

        for _ in range(runs):
            for n in (1, 2):  # side by side in every round
                packed[n] = timed(("compress", n), lambda n=n: container.compress(data, threads=n))
                back = timed(("decompress", n), lambda n=n: container.decompress(packed[n], threads=n))
                assert back == data
        assert packed[1] == packed[2]
        print(f"load average (1 min): {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
        for job in ("compress", "decompress"):
            one = statistics.median(times[(job, 1)])
            two = statistics.median(times[(job, 2)])
            # CPU seconds the process got per second of wall time: about 2 with
            # 2 threads on an idle 2-core machine; less means the cores were busy.
            share = statistics.median(c / t for c, t in zip(cpu[(job, 2)], times[(job, 2)]))
            print(f"{job} {mb} MB: 1 thread {one:.2f} s, 2 threads {two:.2f} s: "
                  f"speed-up {one / two:.2f}x (median of {runs}); with 2 threads the process "
                  f"got {share:.2f} CPU s per s")


CHILD = """
import sys, tessik
mode, src, dst = sys.argv[1:4]
if mode == "write":
    with open(src, "rb") as fin, tessik.open(dst, "wb", threads=2) as fout:
        while chunk := fin.read(1 << 20):
            fout.write(chunk)
else:
    with tessik.open(src, "rb", threads=2) as fin, open(dst, "wb") as fout:
        while chunk := fin.read(1 << 20):
            fout.write(chunk)
"""


def peak_rss(cmd) -> tuple[float, float]:
    start = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-v", *cmd], stderr=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, text=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{cmd} failed:\n{done.stderr}")
    kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))
    return kb / 1000, elapsed


def memory(sizes) -> None:
    py = sys.executable
    tessik_cli = [py, "-m", "tessik"]
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as tmp:
        for mb in sizes:
            src = Path(tmp) / f"text{mb}.txt"
            make_text(src, mb * 10**6)
            packed = Path(tmp) / f"text{mb}.tsk"
            back = Path(tmp) / f"back{mb}.txt"
            rows = [
                ("tessik.open write", [py, "-c", CHILD, "write", str(src), str(packed)]),
                ("tessik.open read", [py, "-c", CHILD, "read", str(packed), str(back)]),
                ("cli compress", tessik_cli + ["compress", "-f", "-T", "2", "-o", str(packed), str(src)]),
                ("cli decompress", tessik_cli + ["decompress", "-f", "-T", "2", "-o", str(back),
                                                 str(packed)]),
            ]
            for label, cmd in rows:
                rss, secs = peak_rss(cmd)
                if "read" in label or "decompress" in label:
                    same = subprocess.run(["cmp", "-s", str(src), str(back)]).returncode == 0
                    check = "round trip ok" if same else "ROUND TRIP FAILED"
                else:
                    check = f"{packed.stat().st_size / 1e6:.1f} MB out"
                print(f"{mb:>4} MB  {label:<18} peak RSS {rss:7.1f} MB  {secs:6.1f} s  {check}",
                      flush=True)
            for p in (src, packed, back):
                p.unlink()


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("overhead")
    p.add_argument("folder", nargs="?", default=str(CORPUS / "dev"))
    p = sub.add_parser("threads")
    p.add_argument("--mb", type=int, default=20)
    p.add_argument("--runs", type=int, default=3)
    p = sub.add_parser("memory")
    p.add_argument("--mb", type=int, nargs="+", default=[30, 300])
    args = parser.parse_args(argv)
    if args.what == "overhead":
        overhead(Path(args.folder))
    elif args.what == "threads":
        threads(args.mb, args.runs)
    else:
        memory(args.mb)
    return 0


if __name__ == "__main__":
    sys.exit(main())
