"""Many threads writing to one TessikFile (or one TessikCompressor): every call stays whole.

    python bench/concurrent_writes.py [--runs 100] [--writers 10] [--calls 5] [--mib 1]

Each run: --writers threads each write --calls pieces of --mib MiB to one
``TessikFile`` (pools of 1 and 4 threads, level 1), then the file is read back
and cut into pieces: it must be an interleaving of whole write calls, each once,
with the exact byte count. The same with one ``TessikCompressor`` whose output
is kept in call order. Prints the runs that passed per case.
"""

import argparse
import io
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from threads import corpus_text  # noqa: E402

import tessik  # noqa: E402


def payloads(writers, calls, size):
    text = corpus_text(size * 4)
    out = {}
    for w in range(writers):
        for k in range(calls):
            head = b"<%d.%d>" % (w, k)
            at = (w * calls + k) * 997 % (3 * size)
            out[w, k] = head + text[at: at + size - len(head)]
    return out


def whole_calls(content, pieces) -> bool:
    size = len(next(iter(pieces.values())))
    if len(content) != size * len(pieces):
        return False
    seen = set()
    for at in range(0, len(content), size):
        piece = content[at: at + size]
        end = piece.find(b">")
        try:
            key = tuple(int(x) for x in piece[1:end].split(b"."))
        except ValueError:
            return False
        if pieces.get(key) != piece or key in seen:
            return False
        seen.add(key)
    return len(seen) == len(pieces)


def run_file(pieces, writers, calls, threads) -> bool:
    buf = io.BytesIO()
    with tessik.TessikFile(buf, "wb", level=1, threads=threads) as f:
        workers = [threading.Thread(target=lambda w=w: [f.write(pieces[w, k]) for k in range(calls)])
                   for w in range(writers)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
    return whole_calls(tessik.decompress_tsk(buf.getvalue()), pieces)


def run_compressor(pieces, writers, calls, threads) -> bool:
    comp = tessik.TessikCompressor(1, threads=threads)
    out, lock = [], threading.Lock()

    def feed(w):
        for k in range(calls):
            with lock:
                out.append(comp.compress(pieces[w, k]))

    workers = [threading.Thread(target=feed, args=(w,)) for w in range(writers)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    return whole_calls(tessik.decompress_tsk(b"".join(out) + comp.flush()), pieces)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=100)
    ap.add_argument("--writers", type=int, default=10)
    ap.add_argument("--calls", type=int, default=5)
    ap.add_argument("--mib", type=float, default=1.0)
    args = ap.parse_args()
    pieces = payloads(args.writers, args.calls, int(args.mib * 2**20))
    total = sum(map(len, pieces.values()))
    print(f"{args.writers} writers x {args.calls} calls x {args.mib:g} MiB = {total:,} bytes per run\n")
    print("| object | pool threads | runs | whole and exact | seconds |")
    print("|---|---:|---:|---:|---:|")
    for name, func in (("TessikFile", run_file), ("TessikCompressor", run_compressor)):
        for threads in (1, 4):
            start = time.perf_counter()
            good = sum(func(pieces, args.writers, args.calls, threads) for _ in range(args.runs))
            print(f"| {name} | {threads} | {args.runs} | {good} | {time.perf_counter() - start:.0f} |",
                  flush=True)


if __name__ == "__main__":
    main()
