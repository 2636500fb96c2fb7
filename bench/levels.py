"""Compression levels side by side on one folder of texts (default: the
development corpus), all levels in one run:

    python bench/levels.py [FOLDER] [--runs N] [--levels 1,2,...]

For each level: total compressed size, bits per character, compression and
decompression MB/s (CPU time of this process, so other load on the machine
counts less; per file the median of --runs, summed over the files), and the
ratios to level 1. Rounds visit the levels in turn, so slow drift of the
machine's speed reaches every level alike. Every output is decompressed and
checked against its text.
"""

import argparse
import statistics
import sys
import time
from pathlib import Path

import tessik

REPO = Path(__file__).resolve().parent.parent
DEFAULT_FOLDER = REPO.parent / "shared" / "corpus" / "dev"


def level_compressor():
    """compress(text, level) and decompress of a codec of the built-in assets."""
    codec = tessik.Codec()
    return (lambda text, level: codec.compress(text, level=level)), codec.decompress


def timed(fn, *args):
    start = time.process_time()
    result = fn(*args)
    return result, time.process_time() - start


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", type=Path, default=DEFAULT_FOLDER)
    parser.add_argument("--runs", type=int, default=3, help="timed runs per file and level (median)")
    parser.add_argument("--levels", default="1,2,3,4,5,6,7,8,9")
    args = parser.parse_args(argv)
    levels = [int(x) for x in args.levels.split(",")]
    if 1 not in levels:
        levels.insert(0, 1)

    files = sorted(args.folder.glob("*.txt"))
    if not files:
        sys.exit(f"no *.txt files in {args.folder}")
    texts = [p.read_bytes().decode("utf-8") for p in files]
    total_bytes = sum(len(t.encode("utf-8")) for t in texts)
    total_chars = sum(len(t) for t in texts)
    compress, decompress = level_compressor()

    sizes = {level: [0] * len(texts) for level in levels}
    comp_times = {level: [[] for _ in texts] for level in levels}
    decomp_times = {level: [[] for _ in texts] for level in levels}
    for _ in range(args.runs):
        for level in levels:
            for i, text in enumerate(texts):
                packed, t_comp = timed(compress, text, level)
                restored, t_decomp = timed(decompress, packed)
                if restored != text:
                    sys.exit(f"round trip failed: {files[i].name} at level {level}")
                sizes[level][i] = len(packed)
                comp_times[level][i].append(t_comp)
                decomp_times[level][i].append(t_decomp)

    def seconds(times):
        return sum(statistics.median(per_file) for per_file in times)

    base_size = sum(sizes[1])
    base_comp = seconds(comp_times[1])
    base_decomp = seconds(decomp_times[1])
    print(f"Folder {args.folder}: {len(files)} files, {total_bytes:,} bytes, {total_chars:,} characters; "
          f"median of {args.runs} run(s) per file, CPU time.\n")
    print("| level | size (bytes) | bits/char | smaller than level 1 | comp MB/s | decomp MB/s "
          "| comp time / level 1 | decomp time / level 1 |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    for level in levels:
        size = sum(sizes[level])
        t_comp = seconds(comp_times[level])
        t_decomp = seconds(decomp_times[level])
        print(f"| {level} | {size:,} | {8 * size / total_chars:.3f} | {100 * (1 - size / base_size):.2f} % "
              f"| {total_bytes / 1e6 / t_comp:.2f} | {total_bytes / 1e6 / t_decomp:.2f} "
              f"| {t_comp / base_comp:.2f}x | {t_decomp / base_decomp:.2f}x |")
    print("\nPer file, bits per character:\n")
    print("| file | " + " | ".join(f"level {level}" for level in levels) + " |")
    print("|---|" + "---:|" * len(levels))
    for i, path in enumerate(files):
        cells = " | ".join(f"{8 * sizes[level][i] / len(texts[i]):.3f}" for level in levels)
        print(f"| {path.name} | {cells} |")


if __name__ == "__main__":
    main()
