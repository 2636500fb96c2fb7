#!/usr/bin/env python3
"""Build the built-in router state (assets/router_state.json).

Loads the word list with `tessik.init`, then runs `tessik.train` on a corpus
made from the training directory (see router_corpus.py for the corpus forms),
so the state counts expert transitions under exactly that vocabulary.  The
installed tessik module must carry the same built-in phrase table as the build
that will embed the result (the three name rows change the tokenization).

  python tools/assets/build_router.py                       # defaults below
  python tools/assets/build_router.py --corpus "~4096:en-novel-*" --wordlist assets/wordlist.txt \
      --out assets/router_state.json

The state is written in the compact form that training writes, and checked:
32 x 32 x 32 counts, every count at least 1, every row total at most 1024.
"""

import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from router_corpus import build_corpus  # noqa: E402


def check_state(path):
    with open(path) as f:
        text = f.read()
    m = json.loads(text)
    assert len(m) == 32 and all(len(b) == 32 and all(len(r) == 32 for r in b) for b in m), "shape"
    counts = [v for b in m for r in b for v in r]
    totals = [sum(r) for b in m for r in b]
    assert min(counts) >= 1, "count below 1"
    assert max(totals) <= 1024, "row total above 1024"
    assert " " not in text, "state is not in compact form"
    return min(counts), max(counts), min(totals), max(totals), len(text)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--wordlist", default=os.path.join(repo, "assets", "wordlist.txt"))
    ap.add_argument("--corpus", default="~4096:en-novel-*", help="corpus description (router_corpus.py)")
    ap.add_argument("--train-dir", default=os.path.join(repo, "..", "shared", "corpus", "train"))
    ap.add_argument("--out", default=os.path.join(repo, "assets", "router_state.json"))
    args = ap.parse_args()

    import tessik

    wordlist = os.path.abspath(args.wordlist)
    out = os.path.abspath(args.out)
    with tempfile.TemporaryDirectory(prefix="tessik-router-") as tmp:
        corpus = os.path.join(tmp, "corpus.txt")
        files, size = build_corpus(args.train_dir, args.corpus, corpus)
        print(f"corpus {args.corpus}: {len(files)} files, {size} bytes", file=sys.stderr)
        tessik.init(vocab_path=wordlist, router_path="", quiet=True)
        tessik.train(corpus, output_filepath=out, quiet=True)
    lo, hi, tlo, thi, n = check_state(out)
    print(f"wrote {out}: {n} bytes, counts {lo}..{hi}, row totals {tlo}..{thi}", file=sys.stderr)


if __name__ == "__main__":
    main()
