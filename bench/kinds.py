"""The mix method against general-purpose compressors, side by side in one run.

1. Every file of corpus/kinds/: bytes of the mix, word and context methods, of
   the container's default (no method named, level 5; the methods it picked)
   and of bz2 -9, xz -9e, zstd -19, brotli -q 11 (lgwin 24), PPMd order 6; the
   ratios of mix and of the default to the best of the four general-purpose
   peers (target <= 1.05, < 1 on at least 9 of 14).
2. The English documents of corpus/dev/ (total): bits per character of mix,
   word, context, the default, PPMd orders 6 and 8 (pyppmd), and CPU time of
   one thread to compress and to decompress the set, as ratios to pyppmd
   order 6 (> 1: faster than PPMd).
3. Short messages each compressed alone (the sets of bench/context.py): mix
   against the context method, size and time per call; 400 lines of the
   Chinese and Russian man pages each alone after Codec.train on the other
   lines, against zstd -19 with a dictionary trained on the same lines.
4. Peak resident memory of one mix call on the largest dev file, as a
   multiple of its size (a fresh process for each direction).

Needs pyppmd, brotli and zstandard (pip install pyppmd brotli zstandard).
    python bench/kinds.py [--messages 1000] [--jobs 14] [--corpus ../shared/corpus]
"""

from __future__ import annotations

import argparse
import bz2
import io
import lzma
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import brotli
import pyppmd
import zstandard

import tessik
from tessik import container
from context import message_sets

REPO = Path(__file__).resolve().parent.parent
CORPUS = REPO.parent / "shared" / "corpus"

PEERS = {
    "bz2": (lambda d: bz2.compress(d, 9), bz2.decompress),
    "xz": (lambda d: lzma.compress(d, preset=9 | lzma.PRESET_EXTREME), lzma.decompress),
    "zstd": (lambda d: zstandard.ZstdCompressor(level=19).compress(d),
             lambda d: zstandard.ZstdDecompressor().decompress(d)),
    "brotli": (lambda d: brotli.compress(d, quality=11, lgwin=24), brotli.decompress),
}


def ppmd(order: int):
    mem = (16 if order <= 6 else 64) << 20
    return (lambda d: pyppmd.compress(d, max_order=order, mem_size=mem),
            lambda d: pyppmd.decompress(d, max_order=order, mem_size=mem))


def sizes_of(path: Path) -> tuple[str, dict[str, int]]:
    data = path.read_bytes()
    mix = tessik.Codec(method="mix")
    packed = mix.compress(data)
    assert mix.decompress_bytes(packed) == data, path
    out = {"bytes": len(data), "mix": len(packed),
           "context": len(tessik.Codec(method="context").compress(data)),
           "word": len(tessik.Codec(method="word").compress(data))}
    # The container's default (no method named, level 5): its size and the methods it picked.
    packed = tessik.compress_tsk(data, threads=1)
    out["default"] = len(packed)
    out["picks"] = ",".join(sorted({container.METHOD_NAMES[b.method]
                                    for st in container.scan(io.BytesIO(packed)) for b in st.blocks}))
    for name, (comp, _) in PEERS.items():
        out[name] = len(comp(data))
    out["ppmd6"] = len(ppmd(6)[0](data))
    out["ppmd8"] = len(ppmd(8)[0](data))
    return path.name, out


def cpu(fn, items) -> float:
    t = time.process_time()
    for x in items:
        fn(x)
    return time.process_time() - t


def kinds_table(jobs: int) -> None:
    files = sorted((CORPUS / "kinds").glob("kinds-*"))
    with ProcessPoolExecutor(jobs) as ex:
        rows = list(ex.map(sizes_of, files))
    print("| file | bytes | mix | word | context | default (pick) | best peer | mix / best | default / best "
          "| mix / word | PPMd 6 |")
    print("|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|")
    for name, r in rows:
        best = min(PEERS, key=lambda k: r[k])
        print(f"| {name} | {r['bytes']:,} | {r['mix']:,} | {r['word']:,} | {r['context']:,} | "
              f"{r['default']:,} ({r['picks']}) | {best} {r[best]:,} | {r['mix'] / r[best]:.3f} | "
              f"{r['default'] / r[best]:.3f} | {r['mix'] / r['word']:.3f} | {r['ppmd6']:,} |")
    total_best = sum(min(r[k] for k in PEERS) for _, r in rows)
    for key in ("mix", "default"):
        ratios = [r[key] / min(r[k] for k in PEERS) for _, r in rows]
        print(f"\n{key} smaller than the best peer on {sum(x < 1 for x in ratios)} of {len(rows)} files; "
              f"worst ratio {max(ratios):.3f}; all files "
              f"{sum(r[key] for _, r in rows) / total_best:.3f}x the best peers' bytes")
    print()


def dev_set(jobs: int) -> None:
    files = sorted((CORPUS / "dev").glob("*.txt"))
    with ProcessPoolExecutor(jobs) as ex:
        rows = dict(ex.map(sizes_of, files))
    chars = sum(len(p.read_text(encoding="utf-8")) for p in files)
    print("| dev set (total) | bits per character |")
    print("|---|---:|")
    for key in ("mix", "word", "context", "default", "ppmd6", "ppmd8", "xz", "brotli"):
        print(f"| {key} | {8 * sum(r[key] for r in rows.values()) / chars:.4f} |")
    # CPU time, one thread, this process, the whole set per codec.
    datas = [p.read_bytes() for p in files]
    ours = {m: tessik.Codec(method=m) for m in ("mix", "word", "context")}
    codecs = {**{m: (c.compress, c.decompress_bytes) for m, c in ours.items()}, "ppmd6": ppmd(6), **PEERS}
    times = {}
    for name, (comp, decomp) in codecs.items():
        packed = [comp(d) for d in datas]
        times[name] = (cpu(comp, datas), cpu(decomp, packed))
    base_c, base_d = times["ppmd6"]
    print("\n| codec | compress s | decompress s | compress speed vs PPMd 6 | decompress speed vs PPMd 6 |")
    print("|---|---:|---:|---:|---:|")
    for name, (c, d) in times.items():
        print(f"| {name} | {c:.2f} | {d:.2f} | {base_c / c:.3f} | {base_d / d:.3f} |")
    print()


def messages(count: int) -> None:
    sets = message_sets(CORPUS / "dev", count)
    mix = tessik.Codec(method="mix")
    context = tessik.Codec(method="context")
    print("| message set | messages | mix bytes | context bytes | mix / context | mix us/call | "
          "context us/call | time ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, items in sets.items():
        sizes = {}
        for label, codec in (("mix", mix), ("context", context)):
            packed = [codec.compress(m) for m in items]
            assert [codec.decompress_bytes(p) for p in packed] == items
            sizes[label] = (sum(map(len, packed)), cpu(codec.compress, items) / len(items) * 1e6)
        (mb, mt), (cb, ct) = sizes["mix"], sizes["context"]
        print(f"| {name} | {len(items)} | {mb:,} | {cb:,} | {mb / cb:.3f} | {mt:.1f} | {ct:.1f} | {mt / ct:.2f} |")
    print()


def trained_lines(count: int) -> None:
    """Lines of the Chinese and Russian man pages, each compressed alone, by the mix method after
    Codec.train on the file's other lines, against zstd -19 with a dictionary trained on them."""
    import random
    mix = tessik.Codec(method="mix")
    context = tessik.Codec(method="context")
    print("| lines | count | bytes | mix trained | mix untrained | context trained | zstd -19 + dictionary | "
          "mix trained / zstd | us per call (mix, zstd) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for name in ("kinds-man-zh.txt", "kinds-man-ru.txt"):
        lines = [ln for ln in (CORPUS / "kinds" / name).read_bytes().split(b"\n") if ln.strip()]
        rng = random.Random(25)
        picked = set(rng.sample(range(len(lines)), count))
        test = [lines[i] for i in sorted(picked)]
        rest = [lines[i] for i in range(len(lines)) if i not in picked]
        trained = mix.train(b"\n".join(rest) + b"\n")
        ctx_trained = context.train(b"\n".join(rest) + b"\n")
        dictionary = zstandard.train_dictionary(112640, rest)
        zc = zstandard.ZstdCompressor(level=19, dict_data=dictionary)
        packed = [trained.compress(m) for m in test]
        assert [trained.decompress_bytes(p) for p in packed] == test
        sizes = [sum(map(len, packed)), sum(len(mix.compress(m)) for m in test),
                 sum(len(ctx_trained.compress(m)) for m in test), sum(len(zc.compress(m)) for m in test)]
        t_mix = cpu(trained.compress, test) / len(test) * 1e6
        t_zstd = cpu(zc.compress, test) / len(test) * 1e6
        print(f"| {name} | {len(test)} | {sum(map(len, test)):,} | {sizes[0]:,} | {sizes[1]:,} | {sizes[2]:,} | "
              f"{sizes[3]:,} | {sizes[0] / sizes[3]:.3f} | {t_mix:.0f}, {t_zstd:.0f} |")
    print()


# Reads its input (a text, or a mix stream to decompress) and resets the
# kernel's peak mark (VmHWM) before the call, so the peak it reports is the
# call's own on top of what the process held.
PROBE = """
import sys, tessik
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
data = open(sys.argv[1], "rb").read()
mix = tessik.Codec(method="mix")
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS")
out = mix.compress(data) if sys.argv[2] == "compress" else mix.decompress_bytes(data)
print(status("VmHWM") - before)
"""


def memory() -> None:
    path = max((CORPUS / "dev").glob("*.txt"), key=lambda p: p.stat().st_size)
    size = path.stat().st_size
    with tempfile.TemporaryDirectory() as tmp:
        packed = Path(tmp) / "packed.mix"
        packed.write_bytes(tessik.Codec(method="mix").compress(path.read_bytes()))
        for direction, source in (("compress", path), ("decompress", packed)):
            grown = int(subprocess.run([sys.executable, "-c", PROBE, str(source), direction], check=True,
                                       capture_output=True, text=True).stdout)
            print(f"peak memory of one mix {direction} call on {path.name} ({size:,} bytes): "
                  f"{grown / size:.2f}x its size (beyond what the process held before the call)")


def main() -> None:
    global CORPUS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--messages", type=int, default=1000)
    ap.add_argument("--jobs", type=int, default=14)
    ap.add_argument("--corpus", type=Path, default=CORPUS, help="the folder holding kinds/ and dev/")
    args = ap.parse_args()
    CORPUS = args.corpus
    kinds_table(args.jobs)
    dev_set(args.jobs)
    messages(args.messages)
    trained_lines(400)
    memory()


if __name__ == "__main__":
    main()
