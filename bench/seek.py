"""Seeking in a .tsk file: the last MB of a large file against one block's decode.

    python bench/seek.py [--mb 100] [--runs 5]

The training corpus repeated to --mb MB is written with 4 MiB blocks; then,
one thread each, median of --runs: (a) open, seek to 1 MB before the end and
read that MB; (b) read one block alone (``blocks=range(k, k + 1)``, the last
full block); (c) read the whole file, which is what reaching the end cost when
seeking decoded every block before the target. Seeking costs about one block's
decode when (a) / (b) is near 1 (up to 2 when the last MB spans two blocks).
"""

import argparse
import io
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from threads import corpus_text  # noqa: E402

import tessik  # noqa: E402
from tessik import container  # noqa: E402


def timed(func, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    text = corpus_text(args.mb * 10**6)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "s.tsk"
        with tessik.open(path, "wb") as f:
            f.write(text)
        with open(path, "rb") as fp:
            blocks = container.scan(fp)[0].blocks
        last_full = len(blocks) - 2

        def seek_end():
            with tessik.open(path, threads=1) as f:
                f.seek(-10**6, io.SEEK_END)
                assert f.read() == text[-10**6:]

        def one_block():
            with tessik.open(path, threads=1, blocks=range(last_full, last_full + 1)) as f:
                f.read()

        def whole():
            with tessik.open(path, threads=1) as f:
                while f.read(2**22):
                    pass

        a, b, c = timed(seek_end, args.runs), timed(one_block, args.runs), timed(whole, max(1, args.runs // 2))
    print(f"{len(text):,} bytes in {len(blocks)} blocks of up to 4 MiB (last block "
          f"{blocks[-1].original:,} bytes), one thread, median of {args.runs}\n")
    print("| what | seconds | against one block |")
    print("|---|---:|---:|")
    print(f"| (a) seek to the last MB and read it | {a:.3f} | {a / b:.2f}x |")
    print(f"| (b) one block alone | {b:.3f} | 1.00x |")
    print(f"| (c) the whole file | {c:.3f} | {c / b:.1f}x |")


if __name__ == "__main__":
    main()
