"""Dask: one large .tsk file read by 1, 2, 4 and 8 worker processes, every byte checked.

    python bench/dask_split.py [--mb 1000] [--workers 1 2 4 8] [--blocks-per-partition 4]
                               [--dir DIR] [--runs 1]

The training and development corpus (``../shared/corpus/train`` and ``dev``) is
repeated, with the order of the files shuffled anew for every pass (fixed seed),
up to --mb MB and written with ``tessik.open(path, "wb")`` and default settings
(4 MiB blocks, the default level, all cores). With --dir the text and the .tsk
file are kept there and reused by later runs of the same size; without it they
live in a temporary folder that is removed at the end.

The file is then read with ``tessik.dask.read_text`` on a
``distributed.LocalCluster(n_workers=W, threads_per_worker=1, processes=True)``
on 127.0.0.1 for each W. Each partition is reduced on its worker to its byte
count and the xxh64 digest of its lines (joined and encoded back); the client
checks these against the original text, partition after partition, so every
byte must come back once and in order. Wall-clock seconds from submitting the
graph to having every digest (the cluster is started and every worker has
loaded the codec before the clock starts), MB/s of original text, speed-up
against the first W, and efficiency (speed-up / W * first W; 1.0 = ideal).
For comparison, the same file read in this process with
``tessik.open(path, threads=N)`` for N = 1 and 8 (--local-threads), once with one
``read()`` and once 1 MiB per call (the one ``read()`` ends with a copy of all
the text into one bytes object, on one thread). Every cluster is closed in a
``finally``.
"""

import argparse
import logging
import os
import random
import statistics
import sys
import tempfile
import time
from pathlib import Path

import xxhash

import tessik
import tessik.dask
from tessik import container

sys.path.insert(0, str(Path(__file__).resolve().parent))
from threads import CORPUS  # noqa: E402

# The lines come back as text; these settings make that exact for any bytes.
ENCODING = "utf-8"
ERRORS = "surrogateescape"
LINEDELIMITER = "\n"  # split at \n only, no translation of \r\n
CHUNK = 2**20  # bytes per read call in the streaming comparison


def build_text(size: int, seed: int = 23) -> bytes:
    """The corpus files, shuffled anew on every pass, joined up to ``size`` bytes."""
    sources = sorted((CORPUS / "train").glob("*.txt")) + sorted((CORPUS / "dev").glob("*.txt"))
    if not sources:
        raise SystemExit(f"no corpus at {CORPUS}: this benchmark needs its train and dev folders")
    texts = [src.read_bytes() for src in sources]
    rng = random.Random(seed)
    pieces, total = [], 0
    while total < size:
        order = list(range(len(texts)))
        rng.shuffle(order)
        for i in order:
            pieces.append(texts[i])
            total += len(texts[i])
            if total >= size:
                break
    return b"".join(pieces)[:size]


def prepare(folder: Path, mb: int):
    """The text and its .tsk file in ``folder``, made once per size and reused."""
    txt, tsk = folder / f"dask-split-{mb}mb.txt", folder / f"dask-split-{mb}mb.txt.tsk"
    if txt.is_file() and tsk.is_file():
        text = txt.read_bytes()
        print(f"reusing {tsk} ({tsk.stat().st_size:,} bytes)")
        return text, tsk
    text = build_text(mb * 10**6)
    txt.write_bytes(text)
    start = time.perf_counter()
    with tessik.open(tsk, "wb") as f:
        f.write(text)
    seconds = time.perf_counter() - start
    print(f"wrote {tsk}: {len(text):,} -> {tsk.stat().st_size:,} bytes in {seconds:.1f} s "
          f"({len(text) / seconds / 1e6:.1f} MB/s, default settings, "
          f"{container.default_threads()} threads)")
    return text, tsk


def digest_partition(lines):
    """Byte count and xxh64 of one partition's lines, computed on the worker."""
    data = "".join(lines).encode(ENCODING, ERRORS)
    return [(len(data), xxhash.xxh64_hexdigest(data))]


def check(text: bytes, results) -> int:
    """Raises unless the partitions, in order, are exactly ``text``; returns their count."""
    view, at = memoryview(text), 0
    for k, (size, digest) in enumerate(results):
        if xxhash.xxh64_hexdigest(view[at: at + size]) != digest:
            raise SystemExit(f"partition {k} (bytes {at:,} to {at + size:,}) does not match the text")
        at += size
    if at != len(text):
        raise SystemExit(f"the partitions hold {at:,} bytes, the text {len(text):,}")
    return len(results)


def load_codec():
    # Loading the assets is a worker's start-up cost, not the reading's.
    tessik.default_codec()
    return os.getpid()


def dask_run(path, text, workers, blocks_per_partition, runs):
    """Median wall seconds of reading ``path`` on a cluster of ``workers`` processes."""
    from distributed import Client, LocalCluster

    cluster = client = None
    try:
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None,
                               # a worker's heartbeat racing the scheduler's close is logged
                               # as an error; a real failure still raises in compute()
                               silence_logs=logging.CRITICAL)
        client = Client(cluster)
        client.wait_for_workers(workers)
        pids = set(client.run(load_codec).values())
        assert len(pids) == workers
        times = []
        for _ in range(runs):
            bag = tessik.dask.read_text(str(path), blocks_per_partition, encoding=ENCODING,
                                        errors=ERRORS, linedelimiter=LINEDELIMITER)
            start = time.perf_counter()
            results = bag.map_partitions(digest_partition).compute()
            times.append(time.perf_counter() - start)
            partitions = check(text, results)
        return statistics.median(times), partitions
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()


def local_run(path, text, threads, runs, chunk=None):
    """Median seconds of reading ``path`` in this process: ``read()`` once, or ``read(chunk)``
    in a loop (hashed as it comes), which leaves out joining the blocks into one object."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        with tessik.open(path, threads=threads) as f:
            if chunk is None:
                same = f.read() == text
            else:
                digest = xxhash.xxh64()
                while piece := f.read(chunk):
                    digest.update(piece)
                same = digest.intdigest() == xxhash.xxh64_intdigest(text)
        times.append(time.perf_counter() - start)
        if not same:
            raise SystemExit(f"tessik.open(threads={threads}) does not give back the text")
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=int, default=1000, help="MB of text (default 1000)")
    ap.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    ap.add_argument("--local-threads", type=int, nargs="+", default=[1, 8])
    ap.add_argument("--blocks-per-partition", type=int, default=4)
    ap.add_argument("--dir", type=Path, help="keep and reuse the text and .tsk file here")
    ap.add_argument("--runs", type=int, default=1, help="median of this many reads per figure")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        folder = args.dir or Path(tmp)
        folder.mkdir(parents=True, exist_ok=True)
        text, path = prepare(folder, args.mb)
        with open(path, "rb") as fp:
            blocks = sum(len(stream.blocks) for stream in container.scan(fp))
        rows = []
        for w in args.workers:
            seconds, partitions = dask_run(path, text, w, args.blocks_per_partition, args.runs)
            rows.append((f"Dask, {w} worker process{'es' if w > 1 else ''}", w, seconds))
            print(f"  {w} workers: {seconds:.2f} s", file=sys.stderr)
        local = [(f"one process, `tessik.open(threads={n}).read()`", n,
                  local_run(path, text, n, args.runs)) for n in args.local_threads]
        loop = [(f"one process, `tessik.open(threads={n})`, `read(2**20)` in a loop", n,
                 local_run(path, text, n, args.runs, CHUNK)) for n in args.local_threads]

    mb = len(text) / 1e6
    cores = len(os.sched_getaffinity(0))
    print(f"\n{len(text):,} bytes of text in {blocks} blocks, {partitions} partitions of "
          f"{args.blocks_per_partition} blocks, every byte checked; {cores} cores, "
          f"load average {os.getloadavg()[0]:.1f}, median of {args.runs}\n")
    print("| reader | processes or threads | seconds | MB/s | speed-up | efficiency |")
    print("|---|---:|---:|---:|---:|---:|")
    for table in (rows, local, loop):
        base_n, base_t = table[0][1], table[0][2]
        for name, n, t in table:
            speedup = base_t / t
            print(f"| {name} | {n} | {t:.2f} | {mb / t:.1f} | {speedup:.2f}x | "
                  f"{speedup / n * base_n:.2f} |")


if __name__ == "__main__":
    main()
