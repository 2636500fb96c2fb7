"""The mix method's bytes on real files: pinned streams of whole corpus files and slices.

The short streams in test_mix.py meet few of the model's paths; these run long enough for
the hashed table to fill and evict, the match model to find long repeats, the SSE stages
to cut their keys, and cover the built-in primer and a trained codec's primer. Any change
to the engine's speed or memory must leave them as they are.
"""

import hashlib
import os
import subprocess
import sys

import pytest

import tessik
from conftest import CORPUS_DIR

MIX = tessik.Codec(method="mix")
PRIMER_FILE = "dev/en-gutenberg-austen-pride-and-prejudice.txt"

# (file, bytes taken from its start or None for all, primer file or None, sha256 prefix, size)
PINNED = [
    ("dev/en-web-ewt-dev.txt", None, None, "000ba4ff659ff7e0", 40290),
    ("kinds/kinds-logs-dpkg.log", 300_000, None, "c111f7762ee36f7d", 21649),
    ("kinds/kinds-man-ja.txt", 300_000, None, "a1cbb91fe9695564", 54832),
    ("kinds/kinds-numeric-real.csv", None, None, "216704df400a6318", 74211),
    # At most 64 KiB: these start from the built-in primer.
    ("dev/es-novel-galdos-tristana.txt", 50_000, None, "098b51d7ee80adb5", 17011),
    ("kinds/kinds-python-src.py", 20_000, None, "609150b480fc2dcc", 4918),
    ("dev/en-gutenberg-stevenson-treasure-island.txt", 100_000, PRIMER_FILE, "c6af59dc4967a2ce", 26630),
]


def corpus_bytes(name, cut):
    path = CORPUS_DIR / name
    if not path.is_file():
        pytest.skip(f"corpus file not found: {path}")
    return path.read_bytes()[:cut]


@pytest.mark.parametrize("name, cut, primer, digest, size", PINNED,
                         ids=[f"{p[0].split('/')[1]}-{p[1] or 'all'}{'-trained' if p[2] else ''}" for p in PINNED])
def test_corpus_streams_keep_their_bytes(name, cut, primer, digest, size):
    data = corpus_bytes(name, cut)
    codec = MIX.train(corpus_bytes(primer, 200_000)) if primer else MIX
    packed = codec.compress(data)
    assert (hashlib.sha256(packed).hexdigest()[:16], len(packed)) == (digest, size)
    assert codec.decompress_bytes(packed) == data


def test_portable_mixer_kernel_writes_the_same_bytes():
    # The mixers run on AVX2 where the processor has it; TESSIK_MIX_PLAIN=1
    # makes a process use the portable loops, which must agree to the byte.
    name, cut = ("kinds/kinds-logs-dpkg.log", 100_000) if (CORPUS_DIR / "kinds").is_dir() else (None, None)
    script = (
        "import hashlib, sys, tessik\n"
        "from pathlib import Path\n"
        "data = Path(sys.argv[1]).read_bytes()[:int(sys.argv[2])] if len(sys.argv) > 1 else "
        "''.join(f'{i},{i * 3.25:.2f}\\n' for i in range(20000)).encode()\n"
        "print(hashlib.sha256(tessik.Codec(method='mix').compress(data)).hexdigest())\n"
    )
    args = [str(CORPUS_DIR / name), str(cut)] if name else []
    digests = {
        subprocess.run([sys.executable, "-c", script, *args], env={**os.environ, **extra},
                       capture_output=True, text=True, check=True).stdout
        for extra in ({}, {"TESSIK_MIX_PLAIN": "1"})
    }
    assert len(digests) == 1
