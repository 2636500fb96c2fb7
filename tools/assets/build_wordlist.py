#!/usr/bin/env python3
"""Build the built-in word list (assets/wordlist.txt).

The list holds 62,971 lower-case entries, one per line, no line feed after the
last.  It is ordered by descending frequency in general written text: mostly
English, with the frequent words of German, French, Spanish, Dutch and Swedish
mixed in by their frequency.  Frequencies are counted with the compressor's own
raw tokenization (see corpus_counts.py), so "don't" counts as "don" and "t", and
an accented word counts as its ASCII pieces.

Word sources (--source):
  train     token counts of the training corpus (shared/corpus/train)
  wordfreq  the frequency tables of the `wordfreq` package (CC BY-SA 4.0 data)
  mix       both, each normalised to relative frequency, mixed by --mix-train

--lang-weight scales the share of the non-English languages (1.0 keeps the
shares they have in the training corpus).

Fixed layout, which the vocabulary loader relies on:
  * the first twelve entries are the/of/and/to/a/in/that/i/was/he/his/with and
    the first three entries that are no built-in table row are was/is/had;
  * entries 5,037 to 5,087 (from 0) are one block of 51 multi-word entries:
    six fixed ones ("hello world", "united states", "one of the", "as well as",
    "i don't know", "in front of"), one more entry with an apostrophe, and 44
    two- or three-word phrases chosen by how many tokens phrase merging saves
    on the training corpus (see --block);
  * all 40 common words and 17 of the 20 built-in affixes are present; the
    affixes "ible", "ity" and "ers" are not;
  * no entry is longer than 32 bytes.

The three personal names of the built-in phrase table (NAMES below) never enter
the list; they are always vocabulary entries through that table.
"""

import argparse
import collections
import fnmatch
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus_counts as cc  # noqa: E402

LIST_SIZE = 62971
BLOCK_START = 5037
BLOCK_SIZE = 51
MAX_ENTRY = 32

# Built-in tables of the vocabulary loader (phrases without the three names).
COMMON_PHRASES_FIXED = [
    "of the", "in the", "to the", "on the", "and the", "for the", "to be",
    "it is", "that the", "with the", "at the", "by the", "from the", "this is",
    "will be", "he is", "she is", "new york", "united states", "one of",
    "out of", "as a", "in a", "for a", "to a", "with a", "of his", "in his",
    "to his", "and his", "for his", "he has", "has been", "have been",
]
COMMON_WORDS = [
    "the", "be", "to", "of", "and", "a", "in", "that", "have", "i", "it", "for",
    "not", "on", "with", "he", "as", "you", "do", "at", "this", "but", "his",
    "by", "from", "they", "we", "say", "her", "she", "or", "an", "will", "my",
    "one", "all", "would", "there", "their", "what",
]
COMMON_AFFIXES = [
    "ing", "ed", "ly", "tion", "ment", "ness", "able", "ible", "ous", "ist",
    "ism", "ity", "ers", "est", "pre", "pro", "dis", "mis", "un", "re",
]
ABSENT_AFFIXES = {"ible", "ity", "ers"}

# Rows 17-19 of the phrase table: the three most frequent two-word personal
# names (given name + family name, titles such as "sir" or "mr" excluded) in
# the training corpus, counted as lower-cased word pairs one space apart.
# `build_wordlist.py --list-names` prints the ranking they were taken from.
NAMES = ["robert audley", "john saltram", "guy darrell"]

# Single letters other than the table rows "a" and "i" stay out of the list by
# default: raw coding of one letter is cheap, and a letter that is an entry
# keeps the leftover bytes of a split word apart as pieces of their own.
DEFAULT_SHORT = ["1:0"]

# Size of the built-in list text: 33 chunks of 16,000 bytes, the last 9,401.
# The rare end of the list is adjusted to reach it (see fit_bytes); measured on
# the dev set this costs nothing (the swapped-in longer words even save a few
# bytes).
TARGET_BYTES = 521401

HEAD = ["the", "of", "and", "to", "a", "in", "that", "i", "was", "he", "his", "with"]
FIRST_NON_TABLE = ["was", "is", "had"]

BLOCK_FIXED = ["hello world", "united states", "one of the", "as well as",
               "i don't know", "in front of"]
# Phrases that hold an apostrophe can never be merged (raw tokenization cuts
# the apostrophe off its words); the list carries exactly two of them.
APOSTROPHE_CANDIDATES = ["don't know", "i don't think", "i don't want",
                         "i'm sure", "i'm not", "it's a", "don't want",
                         "didn't know", "i can't", "i won't"]

TABLE_ROWS = set(COMMON_PHRASES_FIXED) | set(NAMES) | set(COMMON_WORDS) | set(COMMON_AFFIXES)

TITLES = {"sir", "mr", "mrs", "miss", "lady", "lord", "madam", "madame", "aunt",
          "uncle", "captain", "colonel", "major", "general", "dr", "doctor",
          "father", "mother", "king", "queen", "prince", "princess", "saint",
          "st", "mister", "master", "mistress", "nurse", "professor", "count",
          "don", "monsieur", "herr", "frau", "old", "little", "young", "poor",
          "dear", "the", "my", "good", "great", "president", "senator"}

# Byte shares of the training corpus (shared/corpus/train/SOURCES.md), used to
# mix the wordfreq tables of the other languages into the English one.
LANG_SHARES = {"en": 0.91, "de": 0.030, "fr": 0.023, "es": 0.019, "sv": 0.016, "nl": 0.002}


def log(*a):
    print(*a, file=sys.stderr, flush=True)


# --------------------------------------------------------------------------
# Word frequencies


def genre_of(path):
    """"en-novel", "en-wikipedia", ... from the file name; other languages by language."""
    parts = os.path.basename(path).split("-")
    return "-".join(parts[:2]) if parts[0] == "en" else parts[0]


def train_counts(train_dir, cache_dir, lang_weight, kind="uni", exclude=(), balance=False):
    """Per-word relative frequency in the training corpus; other languages scaled.

    kind "uni" counts every occurrence; "first<N>" counts first occurrences of
    each (text, spacing) pair per chunk of N bytes (see corpus_counts.py).
    """
    uni = collections.Counter()
    per_file = []
    for path in cc.corpus_files(train_dir):
        if any(fnmatch.fnmatch(os.path.basename(path), p) for p in exclude):
            continue
        c = cc.count_file(path, cache_dir)
        w = 1.0 if cc.language_of(path) == "en" else lang_weight
        per_file.append((path, c, w))
    if balance:
        # Every English genre (novel, wikipedia, web, dialogue, quotes, tech)
        # gets the same total weight; the other languages keep their share.
        genre_tokens = collections.Counter()
        for path, c, _w in per_file:
            genre_tokens[genre_of(path)] += c["tokens"]
        en_genres = [g for g in genre_tokens if g.startswith("en-")]
        en_tokens = sum(genre_tokens[g] for g in en_genres)
        per_file = [(p, c, w * (en_tokens / len(en_genres) / genre_tokens[genre_of(p)]
                                if genre_of(p).startswith("en-") else 1.0))
                    for p, c, w in per_file]
    for _path, c, w in per_file:
        for k, v in c[kind].items():
            uni[k.decode()] += v * w
    total = sum(uni.values())
    return {k: v / total for k, v in uni.items()}, per_file


def wordfreq_counts(lang_weight):
    """Per-word relative frequency from wordfreq, cut into raw-token pieces."""
    import wordfreq

    freq = collections.defaultdict(float)
    for lang, share in LANG_SHARES.items():
        w = share * (1.0 if lang == "en" else lang_weight)
        for word, f in wordfreq.get_frequency_dict(lang, "large").items():
            _, toks = cc.raw_tokens(word.encode("utf-8"))
            for t, _sp in toks:
                q = cc.qualifying(t)
                if q is not None:
                    freq[q.decode()] += w * f
    total = sum(freq.values())
    return {k: v / total for k, v in freq.items()}


# --------------------------------------------------------------------------
# Phrase block


def corpus_token_streams(per_file):
    """Lower-cased token texts and spacings of every training file, with its weight."""
    for path, _c, w in per_file:
        with open(path, "rb") as f:
            _, toks = cc.raw_tokens(f.read())
        yield [t.lower() for t, _ in toks], [sp == b" " for _, sp in toks], w


def simulate_merges(streams, keys, candidates):
    """Greedy phrase merging (three words first, then two) over the corpus.

    Returns (merged, marginal): how often each key merged, and for each
    candidate that is no key how often it would have started a merge at a
    step where no three-word key (for a three-word candidate) or no key at all
    (for a two-word candidate) matched.
    """
    merged = collections.Counter()
    marginal = collections.Counter()
    for words, single, w in streams:
        n = len(words)
        i = 0
        while i < n:
            k3 = None
            if i + 2 < n and single[i] and single[i + 1]:
                k3 = words[i] + b" " + words[i + 1] + b" " + words[i + 2]
                if k3 in keys:
                    merged[k3] += w
                    i += 3
                    continue
                if k3 in candidates:
                    marginal[k3] += w
            if i + 1 < n and single[i]:
                k2 = words[i] + b" " + words[i + 1]
                if k2 in keys:
                    merged[k2] += w
                    i += 2
                    continue
                if k2 in candidates:
                    marginal[k2] += w
            i += 1
    return merged, marginal


def phrase_value(key, count):
    """Tokens saved: a merge of n words saves n - 1 tokens."""
    return count * key.count(b" ")


def choose_block(per_file, block_mode, n_free, rounds=4, pool_size=3000):
    fixed_keys = {p.encode() for p in COMMON_PHRASES_FIXED + NAMES}
    required = {p.encode() for p in BLOCK_FIXED if "'" not in p}
    banned = fixed_keys | {p.encode() for p in BLOCK_FIXED}
    bi = collections.Counter()
    tri = collections.Counter()
    for _p, c, w in per_file:
        for k, v in c["bi"].items():
            bi[k] += v * w
        for k, v in c["tri"].items():
            tri[k] += v * w
    pool = [(k, phrase_value(k, v)) for k, v in list(bi.items()) + list(tri.items())
            if k not in banned and len(k) <= MAX_ENTRY]
    pool.sort(key=lambda kv: (-kv[1], kv[0]))
    if block_mode == "rare":
        # Phrases that almost never occur: the block then merges (nearly)
        # nothing beyond the fixed rows.  Used only as a measuring baseline.
        rare = [k for k, v in pool if 0 < v <= 3 and k.count(b" ") == 1]
        rare.sort()
        return [k.decode() for k in rare[:n_free]], {}
    if block_mode == "raw":
        chosen = [k for k, _ in pool[:n_free]]
        return [k.decode() for k in chosen], dict(pool[:n_free])
    pool = [k for k, _ in pool[:pool_size]]
    chosen = pool[:n_free]
    streams = list(corpus_token_streams(per_file))
    for r in range(rounds):
        keys = fixed_keys | required | set(chosen)
        cands = set(pool) - set(chosen)
        merged, marginal = simulate_merges(streams, keys, cands)
        inside = sorted(chosen, key=lambda k: (phrase_value(k, merged[k]), k))
        outside = sorted(cands, key=lambda k: (-phrase_value(k, marginal[k]), k))
        swaps = 0
        for out_k in outside:
            if not inside:
                break
            in_k = inside[0]
            if phrase_value(out_k, marginal[out_k]) > phrase_value(in_k, merged[in_k]) * 1.02:
                inside.pop(0)
                chosen.remove(in_k)
                chosen.append(out_k)
                swaps += 1
            else:
                break
        log(f"block round {r}: {swaps} swaps")
        if swaps == 0:
            break
    keys = fixed_keys | required | set(chosen)
    merged, _ = simulate_merges(streams, keys, set())
    values = {k: phrase_value(k, merged[k]) for k in keys}
    chosen.sort(key=lambda k: (-merged[k], k))
    return [k.decode() for k in chosen], {k.decode(): v for k, v in values.items()}


# --------------------------------------------------------------------------
# Assembly


def is_table_row(e):
    return e in TABLE_ROWS


def membership_score(w, f, length_offset):
    """Worth of a word for the list: its frequency times the bytes it saves.

    A word outside the list is coded as raw bytes (or as pieces), which costs
    roughly in proportion to its length, while a list entry costs about the
    same whatever its length; so among rare words the longer ones are worth
    more.  None keeps plain frequency.
    """
    if length_offset is None:
        return f
    return f * max(len(w) - length_offset, 0.5)


def assemble(freq, block_phrases, block_counts, target_bytes=None, length_offset=None, short_limits=None):
    n_single = LIST_SIZE - BLOCK_SIZE
    required = set(COMMON_WORDS) | (set(COMMON_AFFIXES) - ABSENT_AFFIXES) | set(FIRST_NON_TABLE) | set(HEAD)
    candidates = [w for w in freq if w not in ABSENT_AFFIXES and 0 < len(w) <= MAX_ENTRY]
    if short_limits:
        # Short entries are left out below a frequency rank: a word that is
        # not in the list is coded as raw bytes, which for one or two letters
        # is cheap, and a single letter that is an entry cuts the leftover
        # bytes of a split word into separate pieces.
        by_freq = sorted(candidates, key=lambda w: (-freq[w], w))
        rank = {w: i for i, w in enumerate(by_freq)}
        candidates = [w for w in candidates
                      if w in required or len(w) not in short_limits or rank[w] < short_limits[len(w)]]
    # Which words enter the list is decided by their worth; the list itself is
    # ordered by frequency.
    by_worth = sorted(candidates, key=lambda w: (-membership_score(w, freq[w], length_offset), w))
    ranked = sorted(by_worth[:n_single], key=lambda w: (-freq[w], w)) + by_worth[n_single:]
    chosen = ranked[:n_single]
    missing = [w for w in sorted(required) if w not in set(chosen)]
    if missing:
        # Required rows that are rare (some affixes) take the places of the
        # least frequent words; they still sit at their own frequency rank.
        keep = n_single - len(missing)
        chosen = ranked[:keep] + missing
        chosen.sort(key=lambda w: (-freq.get(w, 0.0), w))
    if target_bytes is not None:
        chosen = fit_bytes(chosen, ranked, freq, block_phrases, target_bytes)
    # Head of the list: the twelve fixed entries, then "is" and "had" as the
    # first entries that are no table row (table rows keep their rank).
    rest = [w for w in chosen if w not in HEAD and w not in ("is", "had")]
    first_free = next(i for i, w in enumerate(rest) if not is_table_row(w))
    rest = rest[:first_free] + ["is", "had"] + rest[first_free:]
    singles = HEAD + rest
    assert len(singles) == n_single, len(singles)
    block = order_block(block_phrases, block_counts)
    return singles[:BLOCK_START] + block + singles[BLOCK_START:]


def order_block(block_phrases, block_counts):
    """The 51 block entries, by descending merge count; unmergeable ones last."""
    apos = [p for p in APOSTROPHE_CANDIDATES if p not in block_phrases][0]
    entries = list(dict.fromkeys(BLOCK_FIXED + block_phrases))
    entries = [e for e in entries if "'" not in e]
    entries.sort(key=lambda e: (-block_counts.get(e, 0), e))
    entries = entries[: BLOCK_SIZE - 2] + ["i don't know", apos]
    assert len(entries) == BLOCK_SIZE, len(entries)
    return entries


def fit_bytes(chosen, ranked, freq, block_phrases, target_bytes, max_gain=10):
    """Swap words at the rare end of the list so the file has target_bytes bytes.

    Walking from the rarest entry upwards, each short entry (when the list must
    grow) or long entry (when it must shrink) gives way to the most frequent
    word left out whose length differs by up to max_gain bytes, until the size
    is exact.  About one entry in sixty changes, all among the rarest.
    """
    block = order_block(block_phrases, {})
    fixed = sum(len(b) for b in block) + LIST_SIZE - 1
    diff = target_bytes - (fixed + sum(len(w) for w in chosen))
    if diff == 0:
        return chosen
    sign = 1 if diff > 0 else -1
    chosen_set = set(chosen)
    protected = set(COMMON_WORDS) | set(COMMON_AFFIXES) | set(HEAD) | set(FIRST_NON_TABLE)
    # Words left out, most frequent first, by length.
    spare = collections.defaultdict(collections.deque)
    for w in ranked:
        if w not in chosen_set:
            spare[len(w)].append(w)
    out = list(chosen)
    pos = {w: i for i, w in enumerate(out)}
    for t in reversed(chosen):
        if diff == 0:
            break
        if t in protected or (len(t) > 6 if sign > 0 else len(t) < 8):
            continue
        for gain in range(min(abs(diff), max_gain), 0, -1):
            L = len(t) + sign * gain
            if 0 < L <= MAX_ENTRY and spare[L]:
                s = spare[L].popleft()
                out[pos[t]] = s
                diff -= sign * gain
                break
    if diff != 0:
        raise SystemExit(f"cannot reach {target_bytes} bytes (left {diff})")
    return sorted(out, key=lambda w: (-freq.get(w, 0.0), w))


def check(entries):
    assert len(entries) == LIST_SIZE
    assert len(set(entries)) == LIST_SIZE, "entries must be unique"
    assert entries[:12] == HEAD
    non_table = [e for e in entries if not is_table_row(e)]
    assert non_table[:3] == FIRST_NON_TABLE, non_table[:3]
    for i, e in enumerate(entries):
        assert 0 < len(e) <= MAX_ENTRY, e
        in_block = BLOCK_START <= i < BLOCK_START + BLOCK_SIZE
        allowed = set("abcdefghijklmnopqrstuvwxyz") | ({" ", "'"} if in_block else set())
        assert set(e) <= allowed, (i, e)
        if in_block:
            assert " " in e and "  " not in e and e == e.strip(), e
    block = entries[BLOCK_START:BLOCK_START + BLOCK_SIZE]
    assert sum("'" in e for e in entries) == 2
    for p in BLOCK_FIXED:
        assert p in block, p
    present = set(entries)
    assert set(COMMON_WORDS) <= present
    for p in COMMON_PHRASES_FIXED + NAMES:
        assert (p in present) == (p == "united states"), p
    for a in COMMON_AFFIXES:
        assert (a in present) == (a not in ABSENT_AFFIXES), a


def list_names(per_file, n=40):
    """Print the most frequent pairs of capitalized words that could be names.

    A pair qualifies when at least 90% of its occurrences are written with
    both words capitalized, its first word is no title ("sir", "mr", ...) and
    neither word is among the 300 most frequent words.  Which of them are
    two-word personal names (given name and family name) is read off by hand;
    NAMES holds the top three.
    """
    bi = collections.Counter()
    caps = collections.Counter()
    uni = collections.Counter()
    for _p, c, _w in per_file:
        bi.update(c["bi"])
        caps.update(c["names"])
        uni.update(c["uni"])
    common = {w.decode() for w, _ in uni.most_common(300)}
    rows = []
    for k, v in caps.items():
        words = k.decode().split()
        if v < 20 or v < 0.9 * bi[k] or words[0] in TITLES or any(w in common for w in words):
            continue
        rows.append((bi[k], k.decode()))
    rows.sort(reverse=True)
    for v, k in rows[:n]:
        print(f"{v:6d}  {k}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", choices=["train", "wordfreq", "mix"], default="mix")
    ap.add_argument("--mix-train", type=float, default=0.5, help="weight of the training-corpus counts in --source mix")
    ap.add_argument("--train-count", default="uni",
                    choices=["uni"] + [f"first{n}" for n in cc.DOC_CHUNKS],
                    help="how the training corpus is counted: all occurrences or first occurrences per chunk")
    ap.add_argument("--balance", action="store_true",
                    help="give every English genre of the training corpus the same weight")
    ap.add_argument("--exclude", action="append", default=[],
                    help="leave training files matching this pattern out (for validation runs)")
    ap.add_argument("--lang-weight", type=float, default=1.0, help="scale of the non-English languages")
    ap.add_argument("--block", choices=["merge", "raw", "rare"], default="merge",
                    help="phrase choice: simulated merge savings, raw n-gram counts, or rare phrases (baseline)")
    ap.add_argument("--train-dir", default=os.path.join(repo, "..", "shared", "corpus", "train"))
    ap.add_argument("--cache", default="/tmp/tessik-assets-cache", help="directory for cached corpus counts")
    ap.add_argument("--length-offset", type=float, default=None,
                    help="choose the words by frequency * (length - OFFSET) instead of frequency")
    ap.add_argument("--short", action="append", default=[], metavar="LEN:RANK",
                    help="admit words of LEN bytes only within the RANK most frequent words (table rows always); "
                         "default 1:0, no single letters but the table rows \"a\" and \"i\"")
    ap.add_argument("--target-bytes", type=int, default=TARGET_BYTES,
                    help=f"make the file exactly this many bytes (default {TARGET_BYTES}; 0 keeps the natural size)")
    ap.add_argument("--list-names", action="store_true", help="print the most frequent name pairs and stop")
    ap.add_argument("--out", default=os.path.join(repo, "assets", "wordlist.txt"))
    args = ap.parse_args()

    train_freq, per_file = train_counts(args.train_dir, args.cache, args.lang_weight, args.train_count, args.exclude,
                                        args.balance)
    if args.list_names:
        list_names(per_file)
        return
    if args.source == "train":
        freq = train_freq
    else:
        wf = wordfreq_counts(args.lang_weight)
        if args.source == "wordfreq":
            freq = wf
        else:
            a = args.mix_train
            freq = collections.defaultdict(float)
            for k, v in train_freq.items():
                freq[k] += a * v
            for k, v in wf.items():
                freq[k] += (1 - a) * v
            freq = dict(freq)
    n_free = BLOCK_SIZE - len(BLOCK_FIXED) - 1  # one slot for the second apostrophe phrase
    block_cache = os.path.join(
        args.cache, f"block-{args.block}-{args.lang_weight}-{args.balance}-{n_free}-{'-'.join(args.exclude)}.json")
    if os.path.exists(block_cache):
        with open(block_cache) as f:
            phrases, counts = json.load(f)
    else:
        phrases, counts = choose_block(per_file, args.block, n_free)
        counts = {k if isinstance(k, str) else k.decode(): v for k, v in counts.items()}
        os.makedirs(args.cache, exist_ok=True)
        with open(block_cache, "w") as f:
            json.dump([phrases, counts], f)
    short_limits = {}
    for item in args.short or DEFAULT_SHORT:
        n, _, r = item.partition(":")
        short_limits[int(n)] = int(r)
    entries = assemble(freq, phrases, counts, args.target_bytes or None, args.length_offset, short_limits)
    check(entries)
    data = "\n".join(entries).encode("ascii")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "wb") as f:
        f.write(data)
    log(f"wrote {args.out}: {len(entries)} entries, {len(data)} bytes")
    log("block: " + " | ".join(entries[BLOCK_START:BLOCK_START + BLOCK_SIZE]))
    log("names: " + ", ".join(NAMES))


if __name__ == "__main__":
    main()
