"""Router training corpora made from the files of the training directory.

Router training counts expert transitions, and a context row whose total
passes 1024 is scaled down by 0.9, so the trained state remembers mostly the
last few thousand transitions of each context: the end of the corpus weighs
most.  A plain concatenation therefore ends up shaped by whichever file comes
last.  An interleaved corpus instead cuts every file into chunks of about
CHUNK bytes (at line ends) and orders all chunks by their relative position in
their file, so every file is spread evenly from the start to the end of the
corpus and the end is a blend of all of them.

Corpus description: comma-separated file-name patterns, optionally preceded
by "~CHUNK:" for the interleaved form, e.g. "en-*" or "~4096:*".
"""

import fnmatch
import os


def select_files(train_dir, patterns):
    files = sorted(f for f in os.listdir(train_dir) if f.endswith(".txt"))
    chosen = [f for f in files if any(fnmatch.fnmatch(f, p) for p in patterns.split(","))]
    if not chosen:
        raise SystemExit(f"no training file matches {patterns!r}")
    return chosen


def split_chunks(data, size):
    """Cut data into pieces of about size bytes, each ending at a line feed."""
    out = []
    start = 0
    n = len(data)
    while start < n:
        end = min(start + size, n)
        if end < n:
            nl = data.find(b"\n", end)
            end = n if nl < 0 else nl + 1
        out.append(data[start:end])
        start = end
    return out


def build_corpus(train_dir, description, path):
    """Write the described corpus to path; return (file names, bytes written)."""
    chunk = None
    if description.startswith("~"):
        head, _, description = description.partition(":")
        chunk = int(head[1:])
    files = select_files(train_dir, description)
    datas = []
    for f in files:
        with open(os.path.join(train_dir, f), "rb") as src:
            datas.append(src.read())
    if chunk is None:
        pieces = datas
    else:
        keyed = []
        for fi, data in enumerate(datas):
            parts = split_chunks(data, chunk)
            for ci, part in enumerate(parts):
                keyed.append(((ci + 0.5) / len(parts), fi, part))
        keyed.sort(key=lambda k: (k[0], k[1]))
        pieces = [k[2] for k in keyed]
    size = 0
    with open(path, "wb") as out:
        for i, p in enumerate(pieces):
            if i and not pieces[i - 1].endswith(b"\n"):
                out.write(b"\n")
                size += 1
            out.write(p)
            size += len(p)
    return files, size
