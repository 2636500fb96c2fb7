"""Peak memory of one compress or decompress call, each in a fresh process.

    python bench/memprobe.py CODEC {init,compress,decompress} PATH [--vocab F] [--router F]

prints one JSON line {"peak_kib": ..., "method": ...}; measure_memory() runs
this file that way and reads the line.
"""

from __future__ import annotations

import argparse
import gc
import json
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from codec_list import CODEC_BY_NAME, Codec, is_tessik  # noqa: E402


def _status_kib(field_name: str) -> int:
    with open("/proc/self/status") as fh:
        match = re.search(rf"^{field_name}:\s+(\d+) kB", fh.read(), re.M)
    if not match:
        raise OSError(f"{field_name} not in /proc/self/status")
    return int(match.group(1))


def _trim_heap() -> None:
    """Return freed heap pages to the system (glibc), so that a call reusing
    memory the loaders freed still shows in the resident set size."""
    try:
        import ctypes

        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


WARM_UP_TEXT = "The first call pages in the code \u2014 \u00abnot\u00bb memory the call uses. " * 20


def probe(codec_name: str, op: str, path: str, vocab: str, router: str) -> dict:
    """Run one operation in this (fresh) process and return its peak memory.

    Linux: the peak resident set size is reset through /proc/self/clear_refs
    just before the call, so VmHWM afterwards minus VmRSS before is the memory
    the call added at its peak. Elsewhere: the growth of ru_maxrss, which
    misses peaks lower than what the process reached while importing.
    """
    codec = CODEC_BY_NAME[codec_name]
    if is_tessik(codec.name) and op != "init":
        import tessik

        tessik.init(vocab_path=vocab, router_path=router, quiet=True)
    comp, decomp = codec.factory()
    raw = Path(path).read_bytes() if path else b""
    if op == "init":
        import tessik

        def func(_):
            return tessik.init(vocab_path=vocab, router_path=router, quiet=True)
        arg = None
    elif op == "compress":
        func, arg = comp, (raw.decode("utf-8") if codec.text_input else raw)
    else:
        func, arg = decomp, raw
    if op != "init":
        # One small round trip first, so that the code a call runs is already
        # paged in: a module's first run maps its code from the file (about
        # 128 KiB for tessik), which is not memory the call itself uses.
        warm_text = WARM_UP_TEXT if codec.text_input else WARM_UP_TEXT.encode("utf-8")
        decomp(comp(warm_text))
    gc.collect()
    _trim_heap()
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        before = _status_kib("VmRSS")
        result = func(arg)
        peak = _status_kib("VmHWM")
        method = "VmHWM"
    except OSError:
        import resource

        scale = 1 if sys.platform.startswith("linux") else 1024  # macOS reports bytes
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // scale
        result = func(arg)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // scale
        method = "ru_maxrss"
    del result
    return {"peak_kib": max(0, peak - before), "method": method}


def measure_memory(codec: Codec, op: str, path: str, vocab: str, router: str) -> tuple[float | None, str]:
    cmd = [sys.executable, str(Path(__file__).resolve()), codec.name, op,
           path, "--vocab", vocab, "--router", router]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        last = (proc.stderr.strip().splitlines() or ["no output"])[-1]
        print(f"    memory probe failed for {codec.name} {op}: {last}", file=sys.stderr)
        return None, ""
    data = json.loads(proc.stdout.strip().splitlines()[-1])
    return data["peak_kib"] * 1024 / 1e6, data["method"]


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="memprobe.py")
    p.add_argument("codec")
    p.add_argument("op", choices=["init", "compress", "decompress"])
    p.add_argument("path")
    p.add_argument("--vocab", default="")
    p.add_argument("--router", default="")
    a = p.parse_args(argv)
    print(json.dumps(probe(a.codec, a.op, a.path, a.vocab, a.router)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
