"""Token counts of a text corpus, taken with the compressor's own raw tokenization.

Raw tokenization cuts a text into runs of word bytes ([A-Za-z0-9_]) and runs of
other non-space bytes, each followed by the whitespace after it.  Bytes above
0x7F are "other" bytes, so "don't" gives "don", "'" and "t", and "caf\xc3\xa9"
gives "caf" and the two bytes of the accented letter.

For the word list only word tokens that are made of letters a-z once lower-cased
qualify.  Besides single words this module counts runs of two and three such
words that stand one space apart (the only runs that phrase merging can join),
and pairs of capitalized words one space apart (candidates for personal names).

Counts are cached per file as pickles, keyed by file size and modification time.
"""

import collections
import hashlib
import os
import pickle
import re

WS = b" \t\n\v\f\r"
# One raw token: a run of word bytes or a run of other non-space bytes,
# followed by its (possibly empty) run of whitespace.
TOKEN_RE = re.compile(rb"([A-Za-z0-9_]+|[^A-Za-z0-9_ \t\n\v\f\r]+)([ \t\n\v\f\r]*)")
LOWER_WORD_RE = re.compile(rb"[a-z]+\Z")
CAPITALIZED_RE = re.compile(rb"[A-Z][a-z]+\Z")

CACHE_VERSION = 4
# Chunk sizes (bytes) for the first-occurrence counts.
DOC_CHUNKS = (65536, 262144, 1048576)


def raw_tokens(data: bytes):
    """Return (leading whitespace, [(token, spacing), ...]) like the engine's raw tokenizer."""
    i = 0
    n = len(data)
    while i < n and data[i] in WS:
        i += 1
    return data[:i], [(m.group(1), m.group(2)) for m in TOKEN_RE.finditer(data, i)]


def token_offsets(data: bytes):
    """Byte offset of every raw token, in the order of raw_tokens."""
    i = 0
    n = len(data)
    while i < n and data[i] in WS:
        i += 1
    return [m.start() for m in TOKEN_RE.finditer(data, i)]


def qualifying(tok: bytes):
    """The lower-cased token if it is made only of letters, else None."""
    low = tok.lower()  # bytes.lower() maps only ASCII A-Z
    return low if LOWER_WORD_RE.match(low) else None


def count_bytes(data: bytes, min_ngram=1):
    """Counts for one text: unigrams, 2-grams, 3-grams (pruned below min_ngram) and capitalized pairs."""
    _, toks = raw_tokens(data)
    uni = collections.Counter()
    bi = collections.Counter()
    tri = collections.Counter()
    names = collections.Counter()
    words = [qualifying(t) for t, _ in toks]
    offsets = token_offsets(data)
    out = {}
    uni.update(w for w in words if w is not None)
    n = len(toks)
    for i in range(n - 1):
        w0 = words[i]
        if w0 is None or toks[i][1] != b" ":
            continue
        w1 = words[i + 1]
        if w1 is None:
            continue
        bi[w0 + b" " + w1] += 1
        if CAPITALIZED_RE.match(toks[i][0]) and CAPITALIZED_RE.match(toks[i + 1][0]):
            names[w0 + b" " + w1] += 1
        if i + 2 < n and toks[i + 1][1] == b" ":
            w2 = words[i + 2]
            if w2 is not None:
                tri[w0 + b" " + w1 + b" " + w2] += 1
    # First occurrences: within a text the compressor codes a word through the
    # vocabulary only where no earlier token with the same text and spacing can
    # be copied, so a word is counted once per distinct (text, spacing) pair in
    # each chunk of the corpus.
    for size in DOC_CHUNKS:
        first = collections.Counter()
        seen = set()
        chunk = 0
        for (t, sp), w, off in zip(toks, words, offsets):
            if off // size != chunk:
                chunk = off // size
                seen.clear()
            if w is not None and (t, sp) not in seen:
                seen.add((t, sp))
                first[w] += 1
        out[f"first{size}"] = first
    if min_ngram > 1:
        # Three-word runs are many; runs seen once in a file are dropped.
        tri = collections.Counter({k: v for k, v in tri.items() if v >= min_ngram})
    out.update({"uni": uni, "bi": bi, "tri": tri, "names": names, "tokens": n})
    return out


def count_file(path, cache_dir=None):
    """Counts of one file, from the cache when it is still valid."""
    st = os.stat(path)
    key = hashlib.sha1(
        f"{CACHE_VERSION}|{os.path.abspath(path)}|{st.st_size}|{st.st_mtime_ns}".encode()
    ).hexdigest()
    cache_path = os.path.join(cache_dir, key + ".pkl") if cache_dir else None
    if cache_path and os.path.exists(cache_path):
        with open(cache_path, "rb") as f:
            return pickle.load(f)
    with open(path, "rb") as f:
        counts = count_bytes(f.read(), min_ngram=2)
    if cache_path:
        os.makedirs(cache_dir, exist_ok=True)
        tmp = cache_path + ".tmp"
        with open(tmp, "wb") as f:
            pickle.dump(counts, f, protocol=pickle.HIGHEST_PROTOCOL)
        os.replace(tmp, cache_path)
    return counts


def corpus_files(corpus_dir):
    """The text files of a corpus directory, sorted by name (SOURCES.md excluded)."""
    return sorted(
        os.path.join(corpus_dir, f)
        for f in os.listdir(corpus_dir)
        if f.endswith(".txt")
    )


def language_of(path):
    """Language code from the file-name prefix ("en-novel-..." gives "en")."""
    return os.path.basename(path).split("-", 1)[0]
