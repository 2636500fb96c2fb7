"""Peak memory of the mix method's calls, as a multiple of the text's size.

    python bench/mix_memory.py [FILE ...] [--build DIR ...] [--bytes]

For every file (default: the dev and kinds corpus files), one compress and one
decompress call through tessik.Codec(method="mix"), each in a fresh process
(memprobe.py's way: the peak resident set is reset just before the call, after
a small warm-up round trip). Compress takes the text as str and decompress
returns str, as the benchmark's codecs do; --bytes passes bytes and calls
decompress_bytes instead. The stream is also checked: its sha256 must match
between the builds and it must decode to the file.

--build DIR (repeatable) runs every probe once per build, side by side: DIR is
put first on the child's sys.path, so a copy of an installed tessik package
(cp -r .venv/lib/python3.*/site-packages/tessik DIR/) is measured against
another. Without --build the installed package is measured.

Prints, per file: its size, then per build the compress and decompress peaks
over the size, and whether the streams agree; the largest ratio of each build
last.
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

CORPUS = Path(os.environ.get("TESSIK_CORPUS") or Path(__file__).resolve().parents[2] / "shared" / "corpus")


def child(op: str, path: str, as_bytes: bool) -> dict:
    import tessik

    mix = tessik.Codec(method="mix")
    raw = Path(path).read_bytes()
    warm = WARM_UP_TEXT.encode() if as_bytes else WARM_UP_TEXT
    (mix.decompress_bytes if as_bytes else mix.decompress)(mix.compress(warm))
    if op == "compress":
        arg = raw if as_bytes else raw.decode("utf-8")
        func = mix.compress
    else:
        arg = raw
        func = mix.decompress_bytes if as_bytes else mix.decompress
    del raw
    gc.collect()
    _trim_heap()
    with open("/proc/self/clear_refs", "w") as fh:
        fh.write("5")
    before = _status_kib("VmRSS")
    result = func(arg)
    peak = _status_kib("VmHWM")
    out = {"peak_kib": max(0, peak - before)}
    if op == "compress":
        out["sha256"] = hashlib.sha256(result).hexdigest()
    else:
        out["sha256"] = hashlib.sha256(result if as_bytes else result.encode("utf-8")).hexdigest()
    return out


def run_child(build: str | None, op: str, path: Path, as_bytes: bool) -> dict:
    env = dict(os.environ)
    if build:
        env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    cmd = [sys.executable, __file__, "--child", op, str(path)] + (["--bytes"] if as_bytes else [])
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise SystemExit(f"probe failed ({build or 'installed'} {op} {path.name}): {proc.stderr.strip()[-400:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def default_files() -> list[Path]:
    files = sorted((CORPUS / "dev").glob("*.txt")) + sorted((CORPUS / "kinds").glob("kinds-*"))
    if not files:
        raise SystemExit(f"no corpus files under {CORPUS} (set TESSIK_CORPUS or name files)")
    return files


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(prog="mix_memory.py")
    p.add_argument("files", nargs="*", type=Path)
    p.add_argument("--build", action="append", default=[])
    p.add_argument("--bytes", action="store_true")
    p.add_argument("--child", nargs=2, metavar=("OP", "PATH"), help=argparse.SUPPRESS)
    a = p.parse_args(argv)
    if a.child:
        print(json.dumps(child(a.child[0], a.child[1], a.bytes)))
        return 0
    import tessik

    builds = a.build or [None]
    names = [Path(b).name if b else "installed" for b in builds]
    files = a.files or default_files()
    print(f"{'file':<44} {'MB':>6}  " + "  ".join(f"{n + ' comp':>14} {'decomp':>7} {'same':>4}" for n in names))
    worst = {n: [0.0, 0.0] for n in names}
    with tempfile.TemporaryDirectory() as tmp:
        for path in files:
            size = path.stat().st_size
            packed_path = Path(tmp) / (path.name + ".mix")
            packed_path.write_bytes(tessik.Codec(method="mix").compress(path.read_bytes()))
            want = hashlib.sha256(path.read_bytes()).hexdigest()
            cells = []
            digests = set()
            for build, name in zip(builds, names):
                comp = run_child(build, "compress", path, a.bytes)
                dec = run_child(build, "decompress", packed_path, a.bytes)
                digests.add(comp["sha256"])
                rc, rd = comp["peak_kib"] * 1024 / size, dec["peak_kib"] * 1024 / size
                worst[name] = [max(worst[name][0], rc), max(worst[name][1], rd)]
                ok = dec["sha256"] == want
                cells.append(f"{rc:>13.2f}x {rd:>6.2f}x {'yes' if ok else 'NO':>4}")
            flag = "" if len(digests) == 1 else "  STREAMS DIFFER"
            print(f"{path.name:<44} {size / 1e6:>6.3f}  " + "  ".join(cells) + flag, flush=True)
    print(f"{'largest':<44} {'':>6}  " + "  ".join(f"{w[0]:>13.2f}x {w[1]:>6.2f}x {'':>4}" for w in worst.values()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
