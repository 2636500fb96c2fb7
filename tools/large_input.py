"""Compress and decompress large texts through the module; report time and
peak memory of each direction as a multiple of the text size.

    python tools/large_input.py [--sizes 100,300] [--kinds prose,repeat,raw] [--workdir DIR]

Each direction runs in a fresh interpreter under /usr/bin/time -v, so the
peak resident set covers reading the input, the call and writing the result.
Kinds: prose (paragraphs of ../shared/corpus/train shuffled with a fixed
seed, as in tools/fault_rate.py), repeat (one short sentence over and over,
almost all copies) and raw (generated runs of printable ASCII, mostly coded
as raw bytes).
"""

import argparse
import hashlib
import random
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fault_rate import MB, paragraphs, write_text  # noqa: E402

CHILD = r"""
import sys, time, tessik
mode, src, dst = sys.argv[1:4]
tessik.init()
data = open(src, 'rb').read()
t = time.perf_counter()
if mode == 'c':
    out = tessik.compress(data)
else:
    out = tessik.decompress(data).encode('utf-8')
print(f'{time.perf_counter() - t:.2f}')
del data
open(dst, 'wb').write(out)
"""


def write_kind(path: Path, kind: str, size: int, paras) -> None:
    if kind == "prose":
        write_text(path, size, paras)
    elif kind == "repeat":
        line = b"It was the best of times, it was the worst of times.\n"
        path.write_bytes(line * (size // len(line) + 1))
    else:
        alphabet = b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!?.,;:'\"()-  \n"
        table = bytes(alphabet[i % len(alphabet)] for i in range(256))
        rng = random.Random(7)
        with open(path, "wb") as f:
            for start in range(0, size, 1 << 24):
                f.write(rng.randbytes(min(1 << 24, size - start)).translate(table))


def timed(python: str, mode: str, src: Path, dst: Path) -> tuple[float, float, str]:
    """Seconds of the call, peak resident bytes, and the error line if it failed."""
    proc = subprocess.run(["/usr/bin/time", "-v", python, "-c", CHILD, mode, str(src), str(dst)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr).group(1)) * 1024
    if proc.returncode != 0:
        errors = [line for line in proc.stderr.splitlines() if "Error" in line]
        return float("nan"), rss, errors[-1] if errors else f"exit {proc.returncode}"
    return float(proc.stdout.strip()), rss, ""


def sha(path: Path) -> str:
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 24), b""):
            h.update(block)
    return h.hexdigest()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="100,300", help="text sizes in MB")
    ap.add_argument("--kinds", default="prose,repeat,raw")
    ap.add_argument("--workdir", default="/tmp/tessik-large")
    ap.add_argument("--python", default=sys.executable, help="interpreter with tessik installed")
    args = ap.parse_args()
    work = Path(args.workdir)
    work.mkdir(parents=True, exist_ok=True)
    paras = paragraphs()

    print("| kind | MB | ratio | compress s | compress peak MB | x input | decompress s | decompress peak MB "
          "| x output | round trip |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for kind in args.kinds.split(","):
        for size_mb in (float(s) for s in args.sizes.split(",")):
            src, packed, back = work / f"{kind}.txt", work / f"{kind}.tsk", work / f"{kind}.out"
            write_kind(src, kind, int(size_mb * MB), paras)
            n = src.stat().st_size
            ct, crss, error = timed(args.python, "c", src, packed)
            if error:
                print(f"| {kind} | {n / MB:g} | - | {ct:.1f} | {crss / MB:.0f} | {crss / n:.1f} | - | - | - | "
                      f"compress failed: {error} |", flush=True)
            else:
                dt, drss, error = timed(args.python, "d", packed, back)
                result = error or ("ok" if sha(src) == sha(back) else "DIFFERS")
                print(f"| {kind} | {n / MB:g} | {packed.stat().st_size / n:.3f} | {ct:.1f} | {crss / MB:.0f} | "
                      f"{crss / n:.1f} | {dt:.1f} | {drss / MB:.0f} | {drss / n:.1f} | {result} |", flush=True)
            for p in (src, packed, back):
                p.unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
