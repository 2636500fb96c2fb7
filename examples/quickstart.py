"""Compress and decompress a sample text with the built-in assets.

usage: python examples/quickstart.py [FILE]
"""
import pathlib
import sys
import time

import tessik

path = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                    pathlib.Path(__file__).resolve().parent.parent / "bench" / "sample" /
                    "austen-pride-and-prejudice-ch1.txt")
text = path.read_text(encoding="utf-8")

t0 = time.perf_counter()
packed = tessik.compress(text)
t1 = time.perf_counter()
restored = tessik.decompress(packed)
t2 = time.perf_counter()

assert restored == text, "round trip failed"
size = len(text.encode("utf-8"))
print(f"{path.name}: {size:,} bytes -> {len(packed):,} bytes "
      f"({8 * len(packed) / len(text):.3f} bits per character), round trip ok")
print(f"compress {(t1 - t0) * 1000:.1f} ms (first call loads the built-in assets), "
      f"decompress {(t2 - t1) * 1000:.1f} ms")
