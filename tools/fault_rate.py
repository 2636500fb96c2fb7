"""Fault rate of the rANS encoder on real text of growing size.

    python tools/fault_rate.py [--sizes 1,10,100,300] [--starts 64] [--workdir DIR] [--keep]

Builds tools/fault_rate.cpp against the engine (a CMake build of the
tessik_engine library in WORKDIR/engine), writes texts of the given sizes in
MB made from ../shared/corpus/train (paragraphs shuffled with a fixed seed,
reshuffled on every pass over the corpus, so that large texts are not mostly
copies of earlier runs), and runs the tool on them under /usr/bin/time -v.
Prints one table row per text: coded actions, faulting steps from start
state 1 (every one of them), faults per million actions and per MB, the start
state the compressor uses, how many of the start states 1..64 (and of the
widely spaced start states k * 2^40) give a decodable stream, the fault count
that the model in tests/cpp/codec_actions.h expects, the engine's round trip, and
peak memory.
"""

import argparse
import json
import os
import random
import re
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CORPUS = REPO.parent / "shared" / "corpus" / "train"
MB = 1_000_000


def build_tool(workdir: Path) -> Path:
    engine = workdir / "engine"
    subprocess.run(["cmake", "-S", str(REPO), "-B", str(engine), "-DTESSIK_BUILD_MODULE=OFF",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(engine), "--target", "tessik_engine"], check=True,
                   stdout=subprocess.DEVNULL)
    exe = workdir / "fault_rate"
    subprocess.run([os.environ.get("CXX", "g++"), "-std=c++20", "-O2", f"-I{REPO}", f"-I{engine / 'generated'}",
                    str(REPO / "tools" / "fault_rate.cpp"), str(engine / "libtessik_engine.a"), "-o", str(exe)],
                   check=True)
    return exe


def paragraphs() -> list[bytes]:
    paras = []
    for f in sorted(CORPUS.glob("*.txt")):
        paras.extend(p for p in f.read_bytes().split(b"\n\n") if p.strip())
    return paras


def write_text(path: Path, size: int, paras: list[bytes], seed: int = 1) -> None:
    rng = random.Random(seed)
    written = 0
    with open(path, "wb") as out:
        while written < size:
            order = list(range(len(paras)))
            rng.shuffle(order)
            for k in order:
                chunk = paras[k][: size - written] + b"\n\n"
                out.write(chunk)
                written += len(chunk)
                if written >= size:
                    break


def run(exe: Path, text: Path, starts: int) -> dict:
    proc = subprocess.run(["/usr/bin/time", "-v", str(exe), "--starts", str(starts), str(text)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    row = json.loads(proc.stdout.strip().splitlines()[-1])
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr)
    row["peak_rss_mb"] = int(m.group(1)) / 1024 if m else float("nan")
    row["exit"] = proc.returncode
    return row


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", default="1,10,100,300", help="text sizes in MB, comma separated")
    ap.add_argument("--starts", type=int, default=64, help="start states to trace (1..N)")
    ap.add_argument("--workdir", default="/tmp/tessik-fault-rate")
    ap.add_argument("--keep", action="store_true", help="keep the generated texts")
    args = ap.parse_args()
    if not CORPUS.is_dir():
        print(f"no corpus at {CORPUS}", file=sys.stderr)
        return 1

    workdir = Path(args.workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    exe = build_tool(workdir)
    paras = paragraphs()

    cols = ["MB", "actions", "copied %", "faults@1", "per M actions", "per MB", "start used",
            f"clean of 1..{args.starts}", "mean faults/start", "clean of k*2^40", "mean faults/wide start",
            "model faults", "round trip", "peak RSS MB", "RSS/input"]
    print("| " + " | ".join(cols) + " |")
    print("|" + "---|" * len(cols))
    for size_mb in (float(s) for s in args.sizes.split(",")):
        text = workdir / f"text-{size_mb:g}MB.txt"
        write_text(text, int(size_mb * MB), paras)
        row = run(exe, text, args.starts)
        mb = row["bytes"] / MB
        cells = [f"{mb:g}", f"{row['actions']:,}", f"{100 * row['copied_tokens'] / max(row['tokens'], 1):.0f}",
                 str(row["faults_start1"]), f"{row['faults_start1'] / row['actions'] * 1e6:.3f}",
                 f"{row['faults_start1'] / mb:.3f}", str(row["start_used"]), str(row["clean_starts"]),
                 f"{row['faults_mean_over_starts']:.2f}", str(row["clean_wide_starts"]),
                 f"{row['faults_mean_wide_starts']:.2f}", f"{row['expected_faults']:.2f}", row["status"],
                 f"{row['peak_rss_mb']:.0f}",
                 f"{row['peak_rss_mb'] * 2**20 / row['bytes']:.1f}"]
        print("| " + " | ".join(cells) + " |", flush=True)
        print(json.dumps(row), file=sys.stderr)
        if not args.keep:
            text.unlink()
    return 0


if __name__ == "__main__":
    sys.exit(main())
