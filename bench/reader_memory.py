"""Peak memory of reading .tsk files, per block size and threads; files that are refused.

    python bench/reader_memory.py [--blocks 1 4 16] [--threads 1 2 4 8]

Each reading runs in a fresh child process (``tessik.open(path, threads=N)``
read 1 MiB at a time) whose peak resident size (VmHWM) is compared with a
child that only loads the default codec; "per thread" divides the difference by the
threads and by the block size. Files hold the training corpus, six blocks per
thread at least, so the reader is at full pipeline. Then: a small file written
with 64 MiB blocks read(1) with the default max_block_size and with the limit
raised, and a 1 GB file of zeros (not a container) given to ``tessik test``
and to ``tessik.open(...).read()`` (time and peak memory of the refusal).
"""

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from threads import corpus_text  # noqa: E402

import tessik  # noqa: E402

MIB = 2**20

CHILD = r"""
import json, sys, time
import tessik
path, threads, limit, size = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
start = time.perf_counter()
error = None
tessik.default_codec()  # loaded in the baseline too
if path != "-":
    try:
        with tessik.open(path, threads=threads, max_block_size=int(limit) if limit != "-" else None) as f:
            while f.read(size) and size > 1:  # size 1: one read(1), as a reader that peeks
                pass
    except Exception as exc:
        error = f"{type(exc).__name__}: {exc}"[:90]
# VmHWM, not ru_maxrss: Linux keeps the parent's ru_maxrss across fork and exec.
with open("/proc/self/status") as status:
    hwm = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps({"rss": hwm * 1024, "seconds": time.perf_counter() - start, "error": error}))
"""


def child(path="-", threads=1, limit="-", size=MIB):
    out = subprocess.run([sys.executable, "-c", CHILD, str(path), str(threads), str(limit), str(size)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--blocks", type=int, nargs="+", default=[1, 4, 16], help="block sizes in MiB")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8])
    args = ap.parse_args()
    base = child()["rss"]
    print(f"baseline (tessik and its default codec loaded): {base / 1e6:.0f} MB\n")
    print("| block | threads | peak MB | above baseline MB | per thread, in blocks |")
    print("|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "m.tsk"
        for block in args.blocks:
            text = corpus_text(max(args.threads) * 6 * block * MIB)
            with tessik.TessikFile(path, "wb", threads=4, block_size=block * MIB) as f:
                f.write(text)
            del text
            for n in args.threads:
                peak = child(path, n, block * MIB)["rss"]
                extra = peak - base
                print(f"| {block} MiB | {n} | {peak / 1e6:.0f} | {extra / 1e6:.0f} | "
                      f"{extra / n / (block * MIB):.1f} |")

        print("\nA 64 MiB-block file of repeated text, read(1):\n")
        comp = tessik.TessikCompressor(1, block_size=64 * MIB)
        path.write_bytes(comp.compress(b"all work and no play\n" * (60 * MIB // 21)) + comp.flush())
        print(f"file: {path.stat().st_size:,} bytes\n")
        print("| max_block_size | peak MB | seconds | result |")
        print("|---|---:|---:|---|")
        for limit in ("-", str(64 * MIB)):
            r = child(path, 1, limit, 1)
            print(f"| {'default' if limit == '-' else '64 MiB'} | {r['rss'] / 1e6:.0f} | "
                  f"{r['seconds']:.2f} | {r['error'] or 'read'} |")

        print("\nA 1 GB file of zeros (not a container):\n")
        zeros = Path(tmp) / "z.tsk"
        with open(zeros, "wb") as f:
            f.truncate(10**9)
        print("| how | peak MB | seconds | result |")
        print("|---|---:|---:|---|")
        r = child(zeros, 1, "-", MIB)
        print(f"| tessik.open().read() | {r['rss'] / 1e6:.0f} | {r['seconds']:.2f} | {r['error']} |")
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", sys.executable, "-m", "tessik", "test", str(zeros)],
                              capture_output=True, text=True)
        seconds = time.perf_counter() - start
        lines = proc.stderr.strip().splitlines()
        print(f"| tessik test | {int(lines[-1]) * 1024 / 1e6:.0f} | {seconds:.2f} | exit {proc.returncode}: "
              f"{' '.join(lines[:-1])[:90]} |")


if __name__ == "__main__":
    main()
