"""How well the container's choice of method does, side by side with each method alone.

For every file of corpus/dev and corpus/kinds, cut into 4 MiB blocks as the
container cuts them: the bytes of classic level 5, the context, word and mix
methods alone, of the container's default (no method named, at the given
level) and of the smallest method per block (the oracle a full trial of every
method would give); the default's picks; compress and decompress CPU time of
each (the default's compress time includes its estimate); the default's ratios
to the best single method and to the best of bz2 -9 / xz -9e / zstd -19 /
brotli -q 11. Then totals for the dev and kinds sets (times as ratios to the
context method's) and what the estimate itself costs.

--fit refits the estimate instead: it codes pieces of 1 KB to 4 MiB of the dev,
kinds and training texts (the training texts of one kind joined for pieces of
1-4 MiB) with each method, fits ln(mix / word method bytes) on the
byte-class shares, ln(length) and ln(length / 256 KiB) above 256 KiB by least
squares, prints the weights, and
compares the estimate with coding 3 samples of 4 KB of each piece.

Each file runs in its own process (times are that process's CPU time), so the
figures of one run compare; across runs the shared machine's load moves them.
Needs brotli and zstandard (pip install brotli zstandard).
    python bench/choose.py [--level 5] [--jobs 12] [--corpus ../shared/corpus]
    python bench/choose.py --fit [--jobs 12]
"""

from __future__ import annotations

import argparse
import bz2
import io
import json
import lzma
import math
import random
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import brotli
import zstandard

import tessik
from tessik import _choose, container
from tessik.container import DEFAULT_BLOCK_SIZE, cut_point

REPO = Path(__file__).resolve().parent.parent
CORPUS = REPO.parent / "shared" / "corpus"
METHODS = ("classic", "context", "word", "mix")

PEERS = {
    "bz2": lambda d: bz2.compress(d, 9),
    "xz": lambda d: lzma.compress(d, preset=9 | lzma.PRESET_EXTREME),
    "zstd": lambda d: zstandard.ZstdCompressor(level=19).compress(d),
    "brotli": lambda d: brotli.compress(d, quality=11, lgwin=24),
}


def blocks_of(data: bytes, size: int = DEFAULT_BLOCK_SIZE) -> list[bytes]:
    out = []
    while len(data) > size:
        end = cut_point(data, size)
        out.append(data[:end])
        data = data[end:]
    if data:
        out.append(data)
    return out


def codecs() -> dict:
    return {m: tessik.Codec(method=m) for m in METHODS}


def code(codec, block: bytes) -> bytes:
    """A block coded as the container codes it (a level for the classic method only)."""
    return codec.compress(block, 5) if codec.method == "classic" else codec.compress(block)


def timed(fn, *args):
    t = time.process_time()
    out = fn(*args)
    return out, time.process_time() - t


def measure_file(args) -> dict:
    path, level = args
    data = path.read_bytes()
    cs = codecs()
    row = {"name": path.name, "bytes": len(data), "picks": [], "oracle": 0, "estimate_s": 0.0}
    sizes = {m: [] for m in METHODS}
    for m in METHODS:
        # A first small call sets up what a codec builds once (as the container's below).
        cs[m].decompress_bytes(code(cs[m], b"set up"))
        total = back = 0.0
        for block in blocks_of(data):
            packed, t = timed(code, cs[m], block)
            sizes[m].append(len(packed))
            total += t
            text, t = timed(cs[m].decompress_bytes, packed)
            assert text == block, (path, m)
            back += t
        row[m] = sum(sizes[m])
        row[m + "_s"], row[m + "_ds"] = total, back
    # What the container itself writes with no method named: its choice per block.
    # A first small call sets up the codecs it chooses among.
    tessik.decompress_tsk(tessik.compress_tsk(b"set up", level, threads=1), threads=1)
    t = time.process_time()
    packed = tessik.compress_tsk(data, level, threads=1)
    chosen_s = time.process_time() - t
    unpacked, row["chosen_ds"] = timed(lambda p: tessik.decompress_tsk(p, threads=1), packed)
    assert unpacked == data, path
    chosen = len(packed)
    for i, block in enumerate(blocks_of(data)):
        t = time.process_time()
        row["picks"].append(_choose.choose_method(block, cs, level))
        row["estimate_s"] += time.process_time() - t
        row["oracle"] += min(sizes[m][i] for m in METHODS)
    methods = [b.method for st in container.scan(io.BytesIO(packed)) for b in st.blocks]
    row["picks"] = [container.METHOD_NAMES[m] for m in methods]
    row["chosen"], row["chosen_s"] = chosen, chosen_s
    for name, fn in PEERS.items():
        row[name] = len(fn(data))
    return row


def report(level: int, jobs: int) -> None:
    files = sorted((CORPUS / "dev").glob("*.txt")) + sorted((CORPUS / "kinds").glob("kinds-*"))
    with ProcessPoolExecutor(jobs) as ex:
        rows = list(ex.map(measure_file, [(p, level) for p in files]))
    print(f"level {level}: mix when estimated below {_choose.mix_threshold(level):.2f}x the word "
          f"method's bytes\n")
    print("| file | bytes | classic 5 | context | word | mix | chooser | pick | / best method | / best peer |")
    print("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    for r in rows:
        best = min(r[m] for m in METHODS)
        peer = min(PEERS, key=lambda k: r[k])
        picks = ",".join(sorted(set(r["picks"])))
        print(f"| {r['name']} | {r['bytes']:,} | {r['classic']:,} | {r['context']:,} | {r['word']:,} | "
              f"{r['mix']:,} | {r['chosen']:,} | {picks} | {r['chosen'] / best:.3f} | "
              f"{r['chosen'] / r[peer]:.3f} {peer} |")
    print("\nCPU seconds, compress / decompress:\n")
    print("| file | classic 5 | context | word | mix | chooser | word / context |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for r in rows:
        cells = " | ".join(f"{r[k + '_s']:.2f} / {r[k + '_ds']:.2f}" for k in (*METHODS[:3], "mix", "chosen"))
        print(f"| {r['name']} | {cells} | {r['word_s'] / r['context_s']:.2f} / "
              f"{r['word_ds'] / r['context_ds']:.2f} |")

    def total(group, key):
        return sum(r[key] for r in group)

    for label, group in (("dev", [r for r in rows if not r["name"].startswith("kinds-")]),
                         ("kinds", [r for r in rows if r["name"].startswith("kinds-")])):
        chosen = total(group, "chosen")
        print(f"\n{label} set, all files:")
        print(f"  bytes: chooser {chosen:,}, classic 5 {total(group, 'classic'):,} "
              f"({chosen / total(group, 'classic'):.3f}x), context {total(group, 'context'):,} "
              f"({chosen / total(group, 'context'):.3f}x), word {total(group, 'word'):,} "
              f"({chosen / total(group, 'word'):.3f}x), mix {total(group, 'mix'):,}, smallest per "
              f"block {total(group, 'oracle'):,} (chooser {chosen / total(group, 'oracle'):.3f}x)")
        for kind, suffix in (("compress", "_s"), ("decompress", "_ds")):
            base = total(group, "context" + suffix)
            print(f"  {kind} CPU s: chooser {total(group, 'chosen' + suffix):.2f} "
                  f"({total(group, 'chosen' + suffix) / base:.2f}x context), "
                  + ", ".join(f"{m} {total(group, m + suffix):.2f} ({total(group, m + suffix) / base:.2f}x)"
                              for m in METHODS))
        print(f"  the estimate {1000 * total(group, 'estimate_s'):.1f} ms "
              f"({100 * total(group, 'estimate_s') / total(group, 'chosen_s'):.2f} % of the chooser's time)")
        ratios = [r["chosen"] / min(r[k] for k in PEERS) for r in group]
        print(f"  against the best peer: worst file {max(ratios):.3f}x, smaller on "
              f"{sum(x < 1 for x in ratios)} of {len(ratios)}")


# ------------------------------------------------------------------ fitting

# The method the estimate compares mix with: the one the chooser takes when not mix.
BASE = "word"
CLASS_KEYS = ("H", "D", "P", "S", "N", "U")
FIT_KEYS = ("1", "ln", "big") + CLASS_KEYS
PIECE_SIZES = (1024, 4096, 16384, 65536, 262144, 1 << 20, 4 << 20)


def pieces(seed: int = 1) -> list[tuple[str, int, int]]:
    rng = random.Random(seed)
    train = sorted((CORPUS / "train").glob("*.txt"))
    novels = [p for p in train if p.name.startswith("en-novel")]
    files = (sorted((CORPUS / "dev").glob("*.txt")) + sorted((CORPUS / "kinds").glob("kinds-*"))
             + [p for p in train if p not in novels] + rng.sample(novels, min(6, len(novels))))
    out = []
    for p in files:
        size = p.stat().st_size
        for n in PIECE_SIZES:
            off = rng.randrange(0, size - n) if n < size else 0
            out.append((str(p), off, n))
            if n >= size:
                break
    # Blocks of several MiB, as a long text is cut into: the training texts of
    # one kind one after another.
    for group in GROUPS:
        size = sum(p.stat().st_size for p in (CORPUS / "train").glob(group))
        for n in (1 << 20, 2 << 20, 4 << 20):
            if n <= size:
                out.append((group, rng.randrange(0, size - n + 1), n))
    return out


GROUPS = ("en-novel-[a-e]*", "en-novel-[f-m]*", "en-novel-[n-z]*", "en-wikipedia-*",
          "en-dialogue-*", "de-novel-*", "es-novel-*", "fr-novel-*", "sv-novel-*")


def piece_bytes(path: str) -> bytes:
    if "*" in path:
        return b"".join(p.read_bytes() for p in sorted((CORPUS / "train").glob(path)))
    return Path(path).read_bytes()


def samples(data: bytes, size: int = 4096, count: int = 3) -> list[bytes]:
    """Start, middle and end of ``data``, each from a line start where one is near."""
    if len(data) <= size * count:
        return [data]
    out = []
    for i in range(count):
        at = (len(data) - size) * i // (count - 1)
        nl = data.find(b"\n", at, at + size // 2)
        at = nl + 1 if nl >= 0 else at
        out.append(data[at: at + size])
    return out


def measure_piece(piece) -> dict:
    path, off, n = piece
    data = piece_bytes(path)[off: off + n]
    cs = codecs()
    row = {"name": Path(path).name, "n": len(data)}
    for m in METHODS:
        row[m], row[m + "_s"] = timed(lambda d, m=m: len(code(cs[m], d)), data)
    shares, row["estimate_s"] = timed(_choose.byte_shares, data)
    row.update(shares)
    sample_sizes = {}
    for m in (BASE, "mix"):
        sample_sizes[m], row["sample_" + m + "_s"] = timed(
            lambda d, m=m: sum(len(cs[m].compress(s)) for s in samples(d)), data)
    row["sample_ratio"] = sample_sizes["mix"] / sample_sizes[BASE]
    return row


def least_squares(xs: list[list[float]], ys: list[float]) -> list[float]:
    k = len(xs[0])
    a = [[sum(x[i] * x[j] for x in xs) for j in range(k)] for i in range(k)]
    b = [sum(x[i] * y for x, y in zip(xs, ys)) for i in range(k)]
    for i in range(k):
        p = max(range(i, k), key=lambda r: abs(a[r][i]))
        a[i], a[p], b[i], b[p] = a[p], a[i], b[p], b[i]
        for j in range(i + 1, k):
            f = a[j][i] / a[i][i]
            a[j] = [u - f * v for u, v in zip(a[j], a[i])]
            b[j] -= f * b[i]
    c = [0.0] * k
    for i in reversed(range(k)):
        c[i] = (b[i] - sum(a[i][q] * c[q] for q in range(i + 1, k))) / a[i][i]
    return c


def fit(jobs: int, dump: str | None = None) -> None:
    with ProcessPoolExecutor(jobs) as ex:
        rows = list(ex.map(measure_piece, pieces()))
    xs = [[1.0, math.log(r["n"]), max(0.0, math.log(r["n"] / _choose.LONG_BLOCK))]
          + [r[k] for k in CLASS_KEYS] for r in rows]
    ys = [math.log(r["mix"] / r[BASE]) for r in rows]
    weights = least_squares(xs, ys)
    print(f"{len(rows)} pieces; weights of ln(mix / {BASE} bytes):")
    print("{" + ", ".join(f'"{k}": {w:.3f}' for k, w in zip(FIT_KEYS, weights)) + "}")
    estimates = [math.exp(sum(w * v for w, v in zip(weights, x))) for x in xs]
    truth = [math.exp(y) for y in ys]
    # How often each predictor names the smaller of the word method and mix, what the
    # wrong calls cost in bytes, and what the predictor costs in CPU time,
    # over pieces of 16 KB and more (the blocks where the choice matters).
    big = [i for i, r in enumerate(rows) if r["n"] >= 16384]
    err = [abs(math.log(estimates[i] / truth[i])) for i in range(len(rows))]
    print(f"estimate: mean |ln error| {sum(err) / len(err):.3f}, largest {max(err):.3f}")
    print(f"pieces of 1 MiB and more, estimate / true mix to {BASE} ratio:")
    for i, r in enumerate(rows):
        if r["n"] >= 1 << 20:
            print(f"  {r['name']} {r['n']:,}: {estimates[i]:.3f} / {truth[i]:.3f}")
    if dump:
        Path(dump).write_text(json.dumps(rows))
    base_s = sum(rows[i][BASE + "_s"] for i in big)
    for label, predicted, cost in (
            ("byte classes", estimates, sum(rows[i]["estimate_s"] for i in big)),
            ("3 x 4 KB coded", [r["sample_ratio"] for r in rows],
             sum(rows[i]["sample_" + BASE + "_s"] + rows[i]["sample_mix_s"] for i in big))):
        right = sum((predicted[i] < 1) == (truth[i] < 1) for i in big)
        # Ranking quality: the share of pairs of pieces the predictor orders as the truth does.
        pairs = agree = 0
        for a in big:
            for b in big:
                if truth[a] < truth[b]:
                    pairs += 1
                    agree += predicted[a] < predicted[b]
        picked = sum(min(rows[i]["mix"], rows[i][BASE]) if (predicted[i] < 1) == (truth[i] < 1)
                     else max(rows[i]["mix"], rows[i][BASE]) for i in big)
        best = sum(min(rows[i]["mix"], rows[i][BASE]) for i in big)
        print(f"{label}: names the smaller method on {right} of {len(big)} pieces of 16 KB and more, "
              f"orders {agree / pairs:.3f} of pairs as the truth, picks {picked / best:.4f}x the "
              f"smaller's bytes; costs {100 * cost / base_s:.2f} % of the {BASE} method's time")


def main() -> None:
    global CORPUS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--level", type=int, default=5)
    ap.add_argument("--jobs", type=int, default=12)
    ap.add_argument("--corpus", type=Path, default=CORPUS)
    ap.add_argument("--fit", action="store_true")
    ap.add_argument("--dump", help="with --fit: write the measured pieces to this JSON file")
    args = ap.parse_args()
    CORPUS = args.corpus
    if not (CORPUS / "dev").is_dir():
        ap.error(f"no corpus at {CORPUS} (give --corpus)")
    if args.fit:
        fit(args.jobs, args.dump)
    else:
        report(args.level, args.jobs)


if __name__ == "__main__":
    main()
