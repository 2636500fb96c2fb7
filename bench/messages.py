"""Short messages, each compressed alone: the texts the context method is for.

Three sets cut from the dev corpus (see context.message_sets): dialogue turns,
web-text lines, Wikipedia paragraphs of 200 bytes or more. For every set and
codec: bits per character over the set, total size against tessik's classic
method, and the mean time of one compress and one decompress call (best of
`runs` passes over the set, process CPU time). Codecs: tessik classic and
context and word (Codec objects on the bytes), zlib -9, and zstd -19 with a dictionary
trained on the training corpus when zstandard is installed. Every message is
checked to come back.
"""

from __future__ import annotations

import zlib
from dataclasses import dataclass
from pathlib import Path

from context import TRAIN, best_time, message_sets, zstd_codec

# The files the sets are cut from; a folder without them has no message sets.
MESSAGE_FILES = ("en-dialogue-sgd-dev.txt", "en-web-ewt-dev.txt", "en-wikipedia-2015-AC-wiki_00-01.txt")


@dataclass
class MessageRow:
    set: str
    messages: int
    mean_bytes: float
    codec: str
    bpc: float
    vs_classic: float
    comp_us: float
    decomp_us: float


def has_message_sets(folder: Path) -> bool:
    return all((folder / name).is_file() for name in MESSAGE_FILES)


def measure_messages(folder: Path, count: int = 1000, runs: int = 3, train: Path = TRAIN,
                     notes: list[str] | None = None) -> list[MessageRow]:
    import tessik

    classic, context, word = tessik.Codec(), tessik.Codec(method="context"), tessik.Codec(method="word")
    codecs = {
        "tessik": (classic.compress, classic.decompress_bytes),
        "tessik-context": (context.compress, context.decompress_bytes),
        "tessik-word": (word.compress, word.decompress_bytes),
        "zlib-9": (lambda b: zlib.compress(b, 9), zlib.decompress),
    }
    zstd = zstd_codec(train) if train.is_dir() else None
    if zstd:
        codecs["zstd-19+dict"] = zstd
    elif notes is not None:
        notes.append("message sets: zstd-19+dict skipped (zstandard or the training corpus missing)")
    rows = []
    for name, msgs in message_sets(folder, count).items():
        chars = sum(len(m.decode("utf-8", "replace")) for m in msgs)
        mean = sum(map(len, msgs)) / len(msgs)
        classic_size = None
        for cname, (comp, decomp) in codecs.items():
            packed = [comp(m) for m in msgs]
            if any(decomp(p) != m for p, m in zip(packed, msgs)):
                raise AssertionError(f"{cname} did not return a message of the {name} set")
            size = sum(map(len, packed))
            classic_size = classic_size or size
            rows.append(MessageRow(name, len(msgs), mean, cname, size * 8 / chars, size / classic_size,
                                   best_time(comp, msgs, runs) / len(msgs) * 1e6,
                                   best_time(decomp, packed, runs) / len(msgs) * 1e6))
    return rows


def messages_table(rows: list[MessageRow]) -> list[str]:
    out = ["| set | messages | mean bytes | codec | bits/char | size vs tessik | compress (µs) | decompress (µs) |",
           "|---|---:|---:|---|---:|---:|---:|---:|"]
    for r in rows:
        out.append(f"| {r.set} | {r.messages} | {r.mean_bytes:.0f} | {r.codec} | {r.bpc:.3f} | "
                   f"{r.vs_classic:.3f} | {r.comp_us:.1f} | {r.decomp_us:.1f} |")
    return out
