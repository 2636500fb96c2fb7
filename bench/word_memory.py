"""Peak memory of the word method's calls over the text's size, 10 KB to 8 MB.

    python bench/word_memory.py [--sizes 10000,125000,...] [--build DIR ...] [--method word]

The texts are the first N bytes (cut at a line end) of the dev set's files
one after another (Treasure Island first, then the others; English texts of
the training set fill sizes past the dev set). Every compress and decompress
call runs in a fresh process, memprobe.py's way (bytes in, bytes out: the
peak resident set is reset just before the call, after a small warm-up round
trip), and its peak growth is printed over the text's size. --build DIR
(repeatable) measures a copy of an installed package (cp -r
.venv/lib/python3.*/site-packages/tessik DIR/) side by side with another;
the streams must agree between builds only when their format does.
"""

from __future__ import annotations

import argparse
import gc
import hashlib
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from memprobe import WARM_UP_TEXT, _status_kib, _trim_heap  # noqa: E402

CORPUS = Path(os.environ.get("TESSIK_CORPUS") or next(
    (c for c in (Path(__file__).resolve().parents[k] / "shared" / "corpus" for k in (2, 3)) if c.is_dir()),
    Path("/work/shared/corpus")))
SIZES = [10_000, 30_000, 125_000, 500_000, 2_000_000, 8_000_000]


def child(method: str, op: str, path: str) -> dict:
    import tessik

    codec = tessik.Codec(method=method)
    raw = Path(path).read_bytes()
    codec.decompress_bytes(codec.compress(WARM_UP_TEXT.encode()))
    func = codec.compress if op == "compress" else codec.decompress_bytes
    gc.collect()
    _trim_heap()
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")
    before = _status_kib("VmRSS")
    result = func(raw)
    peak = _status_kib("VmHWM")
    return {"peak_kib": max(0, peak - before), "sha256": hashlib.sha256(result).hexdigest()}


def run_child(build: str | None, method: str, op: str, path: Path) -> dict:
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, __file__, "--method", method, "--child", op, str(path)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise SystemExit(f"probe failed ({build or 'installed'} {op} {path.name}): {proc.stderr.strip()[-400:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def source_text(need: int) -> bytes:
    dev = sorted((CORPUS / "dev").glob("*.txt"), key=lambda p: "treasure" not in p.name)
    train = sorted((CORPUS / "train").glob("en-*.txt"))
    out = bytearray()
    for f in dev + train:
        out += f.read_bytes()
        if len(out) >= need:
            break
    if len(out) < need:
        raise SystemExit(f"the corpus under {CORPUS} holds fewer than {need} bytes")
    return bytes(out)


def cut(text: bytes, size: int) -> bytes:
    end = text.rfind(b"\n", 0, size)
    return text[: end + 1 if end > size // 2 else size]


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="word_memory.py")
    p.add_argument("--sizes", default=",".join(map(str, SIZES)))
    p.add_argument("--build", action="append", default=[])
    p.add_argument("--method", default="word")
    p.add_argument("--child", nargs=2, metavar=("OP", "PATH"), help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    if a.child:
        print(json.dumps(child(a.method, a.child[0], a.child[1])))
        return 0
    import tessik

    sizes = [int(s) for s in a.sizes.split(",")]
    builds = a.build or [None]
    names = [Path(b).name if b else "installed" for b in builds]
    text = source_text(max(sizes))
    print(f"| {a.method}: bytes | " + " | ".join(f"{n} compress | {n} decompress" for n in names) + " |")
    print("|---:|" + "---:|---:|" * len(names))
    worst = {n: [0.0, 0.0] for n in names}
    with tempfile.TemporaryDirectory() as tmp:
        for size in sizes:
            data = cut(text, size)
            path = Path(tmp) / f"text-{size}"
            path.write_bytes(data)
            cells = []
            for build, name in zip(builds, names):
                # Each build decodes its own stream.
                comp = run_child(build, a.method, "compress", path)
                packed_path = Path(tmp) / f"packed-{size}-{len(cells)}"
                env = dict(os.environ)
                if build:
                    env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
                subprocess.run([sys.executable, "-c",
                                "import sys, tessik; from pathlib import Path; "
                                f"Path(sys.argv[2]).write_bytes(tessik.Codec(method={a.method!r})"
                                ".compress(Path(sys.argv[1]).read_bytes()))", str(path), str(packed_path)],
                               check=True, env=env)
                dec = run_child(build, a.method, "decompress", packed_path)
                if dec["sha256"] != hashlib.sha256(data).hexdigest():
                    raise SystemExit(f"{name} did not return the text of {size} bytes")
                rc, rd = comp["peak_kib"] * 1024 / len(data), dec["peak_kib"] * 1024 / len(data)
                worst[name] = [max(worst[name][0], rc), max(worst[name][1], rd)]
                cells.append(f"{rc:.1f}x | {rd:.1f}x")
            print(f"| {len(data)} | " + " | ".join(cells) + " |", flush=True)
    print("| largest | " + " | ".join(f"{w[0]:.1f}x | {w[1]:.1f}x" for w in worst.values()) + " |")
    del tessik
    return 0


if __name__ == "__main__":
    sys.exit(main())
