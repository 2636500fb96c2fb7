"""Throughput of one codec used from 1 and from 2 threads, side by side.

    python bench/threads.py [--seconds 3] [files...]

Each thread compresses (then decompresses) the whole dev set in a loop; the
figure is bytes of text handled per second by all threads together. bz2 is
measured the same way, as a reference for what releasing the lock allows.
"""

import argparse
import bz2
import threading
import time
from pathlib import Path

import tessik

DEV = Path(__file__).resolve().parents[2] / "shared" / "corpus" / "dev"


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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*", type=Path)
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()
    files = args.files or sorted(DEV.glob("*.txt"))
    texts = [f.read_bytes() for f in files]
    codec = tessik.Codec()
    packed = [codec.compress(t) for t in texts]
    bz = [bz2.compress(t, 9) for t in texts]
    jobs = {
        "tessik compress": (codec.compress, [(len(t), t) for t in texts]),
        "tessik decompress": (codec.decompress_bytes, [(len(t), p) for t, p in zip(texts, packed)]),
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


if __name__ == "__main__":
    main()
