"""Speed of the mix method beside PPMd order 6, side by side in one run.

    python bench/mix_speed.py [FILE ...] [--build DIR ...] [--rounds N]

For every file (default: a few dev and kinds files), each round times one
compress and one decompress call of every build's tessik.Codec(method="mix")
(bytes in, decompress_bytes out) and of pyppmd (PPMd8, order 6, 256 MiB),
in turn, each build in its own child process that stays up for the run, so
that the builds and PPMd meet the same load of a shared machine. Prints the
median MB/s (10^6 bytes of the text per second) of each, and each build's
speed as a ratio to PPMd's in the same run; the streams' digests must agree
between the builds.

--build DIR (repeatable): DIR is put first on the child's sys.path (a copy of
an installed tessik package: cp -r .venv/lib/python3.*/site-packages/tessik
DIR/). Without --build the installed package is timed.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

CORPUS = Path(os.environ.get("TESSIK_CORPUS") or Path(__file__).resolve().parents[2] / "shared" / "corpus")
DEFAULT_FILES = ["dev/en-web-ewt-dev.txt", "dev/en-wikipedia-2015-AC-wiki_00-01.txt",
                 "kinds/kinds-man-de.txt", "kinds/kinds-logs-dpkg.log"]


def serve() -> None:
    """Child: reads 'mix PATH' or 'ppmd PATH' lines, times one round trip, answers with JSON."""
    import tessik

    mix = tessik.Codec(method="mix")
    for line in sys.stdin:
        kind, path = line.split(" ", 1)
        data = Path(path.strip()).read_bytes()
        if kind == "mix":
            comp, decomp = mix.compress, mix.decompress_bytes
        else:
            import pyppmd

            def comp(d):
                return pyppmd.compress(d, max_order=6, mem_size=256 << 20, variant="I")

            def decomp(p):
                return pyppmd.decompress(p, max_order=6, mem_size=256 << 20, variant="I")
        t0 = time.perf_counter()
        packed = comp(data)
        t1 = time.perf_counter()
        back = decomp(packed)
        t2 = time.perf_counter()
        if back != data:
            raise SystemExit(f"{kind}: round trip failed on {path}")
        print(json.dumps({"c": t1 - t0, "d": t2 - t1, "sha256": hashlib.sha256(packed).hexdigest()}), flush=True)


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="mix_speed.py")
    p.add_argument("files", nargs="*", type=Path)
    p.add_argument("--build", action="append", default=[])
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    if a.serve:
        serve()
        return 0
    files = a.files or [CORPUS / f for f in DEFAULT_FILES]
    builds = a.build or [""]
    names = [Path(b).name if b else "installed" for b in builds]
    children = []
    for build in builds:
        env = dict(os.environ)
        if build:
            env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
        children.append(subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, text=True, env=env))

    def ask(child, kind, path):
        child.stdin.write(f"{kind} {path}\n")
        child.stdin.flush()
        line = child.stdout.readline()
        if not line:
            raise SystemExit(f"a child failed on {path}")
        return json.loads(line)

    header = f"{'file':<40} {'MB':>6} {'ppmd-6 c/d MB/s':>16}"
    for n in names:
        header += f"  {n + ' c/d MB/s':>22} {'vs ppmd':>11}"
    print(header)
    try:
        for path in files:
            size = path.stat().st_size
            times = {n: {"c": [], "d": []} for n in names + ["ppmd"]}
            digests = set()
            for _ in range(a.rounds):
                for child, n in zip(children, names):
                    r = ask(child, "mix", path)
                    digests.add(r["sha256"])
                    times[n]["c"].append(r["c"]), times[n]["d"].append(r["d"])
                r = ask(children[0], "ppmd", path)
                times["ppmd"]["c"].append(r["c"]), times["ppmd"]["d"].append(r["d"])
            speed = {n: {k: size / 1e6 / statistics.median(v) for k, v in t.items()} for n, t in times.items()}
            row = f"{path.name[:40]:<40} {size / 1e6:>6.3f} {speed['ppmd']['c']:>8.2f}/{speed['ppmd']['d']:<7.2f}"
            for n in names:
                s = speed[n]
                row += (f"  {s['c']:>14.2f}/{s['d']:<7.2f} {s['c'] / speed['ppmd']['c']:>5.3f}/"
                        f"{s['d'] / speed['ppmd']['d']:<5.3f}")
            print(row + ("" if len(digests) == 1 else "  STREAMS DIFFER"), flush=True)
    finally:
        for child in children:
            child.stdin.close()
            child.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
