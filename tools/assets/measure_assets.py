#!/usr/bin/env python3
"""Measure word-list and router-corpus candidates by compression of the dev set.

For every pair (word list, router corpus) this loads the word list with
`tessik.init`, trains a router on the corpus with `tessik.train` (the training
uses the loaded vocabulary), compresses every dev file and reports bits per
character: 8 * compressed bytes / number of characters of the decoded text.
The total is weighted by size: 8 * all compressed bytes / all characters.

  python tools/assets/measure_assets.py \
      --wordlist train=/tmp/wl_train.txt --wordlist mix=assets/wordlist.txt \
      --router all='*' --router en='en-*' \
      --table /tmp/measure.md --json /tmp/measure.json

A router corpus is a comma-separated list of file-name patterns inside the
training directory; the matching files are joined into one corpus file, in
name order, or interleaved in chunks with the prefix "~CHUNK:" (see
router_corpus.py).  The router name "ones" trains on the empty text,
which gives the untrained all-ones matrix (so does the value "-").  --keep-router DIR keeps the
trained state files.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from router_corpus import build_corpus  # noqa: E402


def parse_pairs(items):
    out = []
    for it in items:
        name, _, val = it.partition("=")
        if not val:
            raise SystemExit(f"expected NAME=VALUE, got {it!r}")
        out.append((name, val))
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    shared = os.path.join(os.path.dirname(os.path.dirname(here)), "..", "shared", "corpus")
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wordlist", action="append", required=True, help="NAME=PATH of a word list")
    ap.add_argument("--router", action="append", required=True, help="NAME=PATTERNS of a router corpus, or ones=-")
    ap.add_argument("--router-state", action="append", default=[],
                    help="NAME=PATH of a ready router state (not trained)")
    ap.add_argument("--train-dir", default=os.path.join(shared, "train"))
    ap.add_argument("--dev-dir", default=os.path.join(shared, "dev"))
    ap.add_argument("--roundtrip", action="store_true", help="also check that every file decompresses exactly")
    ap.add_argument("--keep-router", default=None, help="directory to keep trained router states in")
    ap.add_argument("--table", default=None, help="write the Markdown table here as well")
    ap.add_argument("--json", default=None, help="write all figures as JSON here")
    args = ap.parse_args()

    import tessik

    dev_files = sorted(f for f in os.listdir(args.dev_dir) if f.endswith(".txt"))
    texts = {}
    for f in dev_files:
        with open(os.path.join(args.dev_dir, f), "rb") as fh:
            texts[f] = fh.read().decode("utf-8")

    tmp = tempfile.mkdtemp(prefix="tessik-measure-")
    results = []
    try:
        routers = parse_pairs(args.router)
        corpora = {}
        for rname, pats in routers:
            if rname == "ones" or pats == "-":
                corpora[rname] = ("", [], 0)
                continue
            cpath = os.path.join(tmp, f"corpus-{rname}.txt")
            files, size = build_corpus(args.train_dir, pats, cpath)
            corpora[rname] = (cpath, files, size)
            print(f"router corpus {rname}: {len(files)} files, {size} bytes", file=sys.stderr)
        for wname, wpath in parse_pairs(args.wordlist):
            wpath = os.path.abspath(wpath)
            variants = [(r, None) for r, _ in routers] + parse_pairs(args.router_state)
            for rname, state in variants:
                t0 = time.time()
                tessik.init(vocab_path=wpath, router_path=state or "", quiet=True)
                t_init = time.time() - t0
                t_train = 0.0
                if state is None:
                    out_state = os.path.join(tmp, f"router-{wname}-{rname}.json")
                    t0 = time.time()
                    tessik.train(corpora[rname][0], output_filepath=out_state, quiet=True)
                    t_train = time.time() - t0
                    if args.keep_router:
                        os.makedirs(args.keep_router, exist_ok=True)
                        shutil.copy(out_state, os.path.join(args.keep_router, f"router-{wname}-{rname}.json"))
                per_file = {}
                t0 = time.time()
                for f in dev_files:
                    packed = tessik.compress(texts[f])
                    if args.roundtrip and tessik.decompress(packed) != texts[f]:
                        raise SystemExit(f"round trip failed: {wname}/{rname}/{f}")
                    per_file[f] = len(packed)
                t_comp = time.time() - t0
                total_bytes = sum(per_file.values())
                total_chars = sum(len(texts[f]) for f in dev_files)
                row = {
                    "wordlist": wname, "router": rname,
                    "bytes": per_file,
                    "bpc": {f: 8 * per_file[f] / len(texts[f]) for f in dev_files},
                    "total_bytes": total_bytes,
                    "total_bpc": 8 * total_bytes / total_chars,
                    "seconds": {"init": t_init, "train": t_train, "compress": t_comp},
                }
                results.append(row)
                print(f"{wname:>14} {rname:>10}  total {row['total_bpc']:.4f} bpc  {total_bytes} B"
                      f"  (init {t_init:.1f}s, train {t_train:.1f}s, compress {t_comp:.1f}s)",
                      file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    short = {f: f.split("-", 2)[-1].rsplit(".", 1)[0][:14] for f in dev_files}
    lines = ["| word list | router corpus | " + " | ".join(short[f] for f in dev_files)
             + " | total bpc | total bytes |",
             "|---|---|" + "---:|" * (len(dev_files) + 2)]
    for r in results:
        lines.append(f"| {r['wordlist']} | {r['router']} | "
                     + " | ".join(f"{r['bpc'][f]:.4f}" for f in dev_files)
                     + f" | {r['total_bpc']:.4f} | {r['total_bytes']} |")
    table = "\n".join(lines)
    print(table)
    if args.table:
        with open(args.table, "w") as fh:
            fh.write(table + "\n")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump({"dev_files": dev_files, "results": results}, fh, indent=1)


if __name__ == "__main__":
    main()
