"""The context method on one large call: a text whose own-word context outgrows
its count limit must still give the bytes stored streams hold, and come back.

The text comes from bench/context_scaling.py's seeded generator (no files
needed): 20 MB holding about 75,000 distinct words, so the context of the
text's own words passes the count limit at about 13 MB and is halved after
every token from then on. The digest was taken before halving learnt to skip
the entries counted once, when this call took minutes each way.
"""

import hashlib
import sys
from pathlib import Path

import pytest

import tessik

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
from context_scaling import large_text  # noqa: E402

SIZE = 20_000_000
TEXT_SHA = "62feac94a99c4f2e8a472b54c64b78e7d68b72352f30a98f06853efad9866501"
PACKED_SHA = "42925fd06b59cc64164877e69e0c0386ed947745b4c96ee4e1f03ea7caf470a9"
PACKED_SIZE = 5422460


@pytest.fixture(scope="module")
def text():
    data = large_text(SIZE).encode("ascii")
    # A changed generator would make the pin below meaningless, not wrong.
    assert hashlib.sha256(data).hexdigest() == TEXT_SHA
    return data


def test_large_text_keeps_its_bytes_and_comes_back(text):
    codec = tessik.Codec(method="context")
    packed = codec.compress(text)
    assert (hashlib.sha256(packed).hexdigest(), len(packed)) == (PACKED_SHA, PACKED_SIZE)
    assert codec.decompress_bytes(packed) == text
