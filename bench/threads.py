"""Threads: .tsk files written and read with 1, 2, 4, 8 and all cores, or one codec from 1 and 2 threads.

    python bench/threads.py [--mb 100] [--runs 3] [--threads 1 2 4 8 0]   # files (0 = all cores)
    python bench/threads.py codec [--seconds 3] [files...]

files: the training corpus (English first) repeated to --mb MB, written with
``tessik.open(path, "wb", threads=N)`` and read back with ``tessik.open(path,
threads=N)``, 1 MiB per call (4 MiB blocks, default level; what is read is
checked against an xxh64 digest of the text); wall-clock seconds, median of
--runs, every thread count measured in turn within each run so that load from
other work falls on all of them alike. Speed-up is against 1 thread, efficiency
is the speed-up divided by the threads (1.0 = ideal linear scaling). "engine"
decodes the same blocks on a plain pool of N threads, without the file layer:
the scaling the machine gives at that moment, to judge the reader's against.

codec: one Codec used from 1 and from 2 Python threads at once, each thread
compressing (then decompressing) the dev set in a loop; bz2 measured the same
way as a reference for what releasing the interpreter lock allows.
"""

import argparse
import bz2
import os
import statistics
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import xxhash

import tessik
from tessik import container

# The shared corpus beside the checkout (or beside the folder of worktrees).
CORPUS = next((p / "shared" / "corpus" for p in Path(__file__).resolve().parents
               if (p / "shared" / "corpus").is_dir()), Path("shared/corpus"))
DEV = CORPUS / "dev"
CHUNK = 2**20  # bytes per write and read call


def corpus_text(size: int) -> bytes:
    """The training texts (English first) cut or repeated to ``size`` bytes."""
    sources = sorted((CORPUS / "train").glob("en-*.txt")) + sorted((CORPUS / "train").glob("[!e]*.txt"))
    if not sources:
        raise SystemExit(f"no training corpus at {CORPUS / 'train'}")
    base = b"".join(src.read_bytes() for src in sources)
    return (base * (size // len(base) + 1))[:size]


def files(args) -> None:
    cores = len(os.sched_getaffinity(0))
    counts = [n or cores for n in args.threads]
    text = corpus_text(args.mb * 10**6)
    view = memoryview(text)
    expected = xxhash.xxh64_digest(text)
    times = {(way, n): [] for way in ("write", "read", "engine") for n in counts}
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "t.tsk"
        for _ in range(args.runs):
            for n in counts:
                start = time.perf_counter()
                with tessik.open(path, "wb", threads=n) as f:
                    for at in range(0, len(text), CHUNK):
                        f.write(view[at: at + CHUNK])
                times["write", n].append(time.perf_counter() - start)
                start = time.perf_counter()
                digest = xxhash.xxh64()
                with tessik.open(path, threads=n) as f:
                    while piece := f.read(CHUNK):
                        digest.update(piece)
                times["read", n].append(time.perf_counter() - start)
                assert digest.digest() == expected
                times["engine", n].append(engine_alone(path, n))
        packed = path.stat().st_size
    print(f"{len(text):,} bytes of text -> {packed:,} bytes, {cores} cores available, "
          f"median of {args.runs} runs\n")
    print("| way | threads | seconds | MB/s | speed-up | efficiency |")
    print("|---|---:|---:|---:|---:|---:|")
    for way in ("write", "read", "engine"):
        one = statistics.median(times[way, counts[0]])
        for n in counts:
            t = statistics.median(times[way, n])
            speedup = one / t
            print(f"| {way} | {n} | {t:.2f} | {len(text) / t / 1e6:.1f} | {speedup:.2f}x | "
                  f"{speedup / n * counts[0]:.2f} |")


def engine_alone(path, threads) -> float:
    """Seconds to decode the file's blocks on a pool of ``threads``, without the file layer:
    the scaling this machine allows at the moment, to compare the reader's with."""
    with open(path, "rb") as fp:
        walker = container.FrameWalker(fp, None, None)
        blocks = []
        while (located := walker.next_block()) is not None:
            blocks.append((walker.payload(), located.frame.original))
    codec = tessik.default_codec()
    start = time.perf_counter()
    with ThreadPoolExecutor(threads) as pool:
        for _ in pool.map(lambda block: codec.decompress_bytes(*block), blocks):
            pass
    return time.perf_counter() - start


def throughput(job, items, threads, seconds):
    """Bytes per second over all threads, each running job over items until time is up."""
    done = [0] * threads
    stop = time.perf_counter() + seconds

    def run(k):
        while time.perf_counter() < stop:
            for size, item in items:
                job(item)
                done[k] += size

    workers = [threading.Thread(target=run, args=(k,)) for k in range(threads)]
    start = time.perf_counter()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(done) / (time.perf_counter() - start)


def codec(args) -> None:
    paths = args.files or sorted(DEV.glob("*.txt"))
    texts = [f.read_bytes() for f in paths]
    shared = tessik.Codec()
    packed = [shared.compress(t) for t in texts]
    bz = [bz2.compress(t, 9) for t in texts]
    jobs = {
        "tessik compress": (shared.compress, [(len(t), t) for t in texts]),
        "tessik decompress": (shared.decompress_bytes, [(len(t), p) for t, p in zip(texts, packed)]),
        "bz2 -9 compress": (lambda t: bz2.compress(t, 9), [(len(t), t) for t in texts]),
        "bz2 -9 decompress": (bz2.decompress, [(len(t), p) for t, p in zip(texts, bz)]),
    }
    print(f"{sum(map(len, texts)):,} bytes of text in {len(texts)} files, {args.seconds:g} s per figure\n")
    print("| job | 1 thread MB/s | 2 threads MB/s | speed-up |")
    print("|---|---:|---:|---:|")
    for name, (job, items) in jobs.items():
        one = throughput(job, items, 1, args.seconds)
        two = throughput(job, items, 2, args.seconds)
        print(f"| {name} | {one / 1e6:.1f} | {two / 1e6:.1f} | {two / one:.2f}x |")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = ap.add_subparsers(dest="what")
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8, 0])
    one = sub.add_parser("codec")
    one.add_argument("files", nargs="*", type=Path)
    one.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()
    (codec if args.what == "codec" else files)(args)


if __name__ == "__main__":
    main()
