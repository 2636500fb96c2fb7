"""Command line interface: ``tessik compress|decompress|train|bench``.

Every user error (missing file, existing output, data that is not tessik data,
input that is not UTF-8, a failed write) ends with one line on stderr that
starts with "tessik: " and a non-zero exit status, never a traceback.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import os
import sys
import tempfile
import time
from pathlib import Path

SUFFIX = ".tsk"
DEFAULT_STATE = "router_stateless_v5_2nd_order.json"
# Inputs at least this large get a progress line when stderr is a terminal.
PROGRESS_MIN_BYTES = 2_000_000
BENCH_PACKAGES = ("zstandard", "brotli", "pyppmd", "matplotlib")

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_INTERRUPTED = 130


class CliError(Exception):
    """A user-facing failure: printed as one line, exit status 1."""


# ---------------------------------------------------------------- helpers


def _mb(n: int) -> str:
    return f"{n / 1e6:.1f} MB"


def _os_reason(exc: OSError) -> str:
    return exc.strerror or str(exc)


def _display(name: str) -> str:
    return "standard input" if name == "-" else name


def _read_input(name: str, refuse_tty: bool = False) -> bytes:
    """Read a whole file (or stdin for "-") as bytes."""
    if name == "-":
        if refuse_tty and sys.stdin.isatty():
            raise CliError("refusing to read compressed data from a terminal")
        try:
            return sys.stdin.buffer.read()
        except OSError as exc:
            raise CliError(f"cannot read standard input: {_os_reason(exc)}") from None
    path = Path(name)
    if not path.exists():
        raise CliError(f"{name}: no such file")
    if path.is_dir():
        raise CliError(f"{name}: is a directory")
    try:
        return path.read_bytes()
    except OSError as exc:
        raise CliError(f"{name}: cannot read: {_os_reason(exc)}") from None


def _check_output(out: str, src: str, force: bool) -> None:
    """Refuse to clobber an existing file or the input itself."""
    if out == "-":
        return
    path = Path(out)
    if path.is_dir():
        raise CliError(f"{out}: is a directory")
    if src != "-" and path.exists():
        with contextlib.suppress(OSError):
            if os.path.samefile(src, out):
                raise CliError(f"{out}: output would overwrite the input")
    if path.exists() and not force:
        raise CliError(f"{out} already exists; use -f to overwrite it")
    parent = path.parent
    if not parent.is_dir():
        raise CliError(f"cannot write {out}: directory {parent} does not exist")


def _write_output(out: str, data: bytes, force: bool) -> None:
    """Write bytes to a file (or stdout for "-"), removing a partial file on failure."""
    if out == "-":
        try:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
        except BrokenPipeError:
            # The reader went away: nothing more to say, and don't let the
            # interpreter complain while flushing at exit.
            with contextlib.suppress(OSError):
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, sys.stdout.fileno())
            raise CliError("cannot write to standard output: broken pipe") from None
        except OSError as exc:
            raise CliError(f"cannot write to standard output: {_os_reason(exc)}") from None
        return
    opened = False
    try:
        with open(out, "wb" if force else "xb") as fh:
            opened = True
            fh.write(data)
    except FileExistsError:
        raise CliError(f"{out} already exists; use -f to overwrite it") from None
    except OSError as exc:
        # Drop a partial file, but never a device or other special file that
        # -f pointed at.
        if opened and os.path.isfile(out):
            with contextlib.suppress(OSError):
                os.remove(out)
        raise CliError(f"cannot write {out}: {_os_reason(exc)}") from None


def _remove_input(name: str) -> None:
    if name == "-":
        return
    try:
        os.remove(name)
    except OSError as exc:
        raise CliError(f"{name}: output written, but the input could not be removed: "
                       f"{_os_reason(exc)}") from None


def _check_readable(path: str, what: str) -> None:
    try:
        with open(path, "rb"):
            pass
    except OSError as exc:
        raise CliError(f"cannot read {what} {path}: {_os_reason(exc)}") from None


def _load_engine(args: argparse.Namespace):
    """Import the engine and load custom assets if asked for.

    The engine silently falls back to its built-in assets when a path cannot be
    opened; for a command line that would quietly produce data that needs other
    assets to decode, so unreadable asset files are refused here first.
    """
    import tessik

    if args.vocab or args.router:
        if args.vocab:
            _check_readable(args.vocab, "vocabulary file")
        if args.router:
            _check_readable(args.router, "router state file")
        try:
            tessik.init(vocab_path=args.vocab or "", router_path=args.router or "", quiet=True)
        except (RuntimeError, ValueError, IndexError) as exc:
            raise CliError(f"cannot load assets: {exc}") from None
    return tessik


class _Progress:
    """A one-line status on stderr for long jobs, shown only on a terminal.

    The engine does each job in one call that holds the interpreter, so there
    is no honest percentage to show: the line says what is running, then is
    replaced by a summary with the elapsed time.
    """

    def __init__(self, quiet: bool, size: int, threshold: int = PROGRESS_MIN_BYTES):
        self.active = (not quiet) and size >= threshold and _stderr_is_tty()
        self.start = time.perf_counter()

    def begin(self, message: str) -> None:
        if self.active:
            sys.stderr.write(f"tessik: {message}...")
            sys.stderr.flush()
            self.start = time.perf_counter()

    def end(self, message: str) -> None:
        if self.active:
            elapsed = time.perf_counter() - self.start
            sys.stderr.write(f"\r\x1b[Ktessik: {message} in {elapsed:.1f} s\n")
            sys.stderr.flush()

    def abort(self) -> None:
        if self.active:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


def _stderr_is_tty() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def _flush_c_stdio() -> None:
    """Flush the C library's stdio buffers (the engine prints through them)."""
    try:
        import ctypes

        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):
        pass


@contextlib.contextmanager
def _silenced_stdout(active: bool):
    """Send file descriptor 1 to /dev/null while the engine prints its messages."""
    if not active:
        yield
        return
    sys.stdout.flush()
    _flush_c_stdio()
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, 1)
        yield
    finally:
        _flush_c_stdio()
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)


# ---------------------------------------------------------------- commands


def _finish(args: argparse.Namespace, progress: "_Progress", src: str, out: str, payload: bytes,
            summary: str) -> int:
    """Shared end of compress and decompress: summary line, output, optional removal of the input."""
    progress.end(summary)
    _write_output(out, payload, args.force)
    if args.rm:
        _remove_input(src)
    return EXIT_OK


def cmd_compress(args: argparse.Namespace) -> int:
    src = args.file
    out = args.output if args.output is not None else ("-" if src == "-" else src + SUFFIX)
    if out == "-" and sys.stdout.isatty() and not args.force:
        raise CliError("refusing to write compressed data to a terminal; use -o or -f")
    _check_output(out, src, args.force)
    data = _read_input(src)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        bad = data[exc.start]
        raise CliError(
            f"{_display(src)}: not UTF-8 text (byte 0x{bad:02x} at offset {exc.start}); "
            f"tessik compresses UTF-8 text only: convert the file to UTF-8 first "
            f"(e.g. iconv -f LATIN1 -t UTF-8) or use a general-purpose compressor") from None
    tessik = _load_engine(args)
    progress = _Progress(args.quiet, len(data))
    progress.begin(f"compressing {_display(src)} ({_mb(len(data))})")
    try:
        packed = tessik.compress(data)
    except MemoryError:
        progress.abort()
        raise CliError(f"{_display(src)}: out of memory while compressing") from None
    except (RuntimeError, ValueError) as exc:
        progress.abort()
        raise CliError(f"{_display(src)}: compression failed: {exc}") from None
    bits = 8 * len(packed) / len(text) if text else 0.0
    return _finish(args, progress, src, out, packed,
                   f"{_display(src)}: {_mb(len(data))} -> {_mb(len(packed))} ({bits:.3f} bits/char)")


def cmd_decompress(args: argparse.Namespace) -> int:
    src = args.file
    if args.output is not None:
        out = args.output
    elif src == "-":
        out = "-"
    elif src.endswith(SUFFIX) and len(os.path.basename(src)) > len(SUFFIX):
        out = src[: -len(SUFFIX)]
    else:
        raise CliError(f"{src}: name does not end in {SUFFIX}; use -o to name the output")
    _check_output(out, src, args.force)
    data = _read_input(src, refuse_tty=True)
    tessik = _load_engine(args)
    progress = _Progress(args.quiet, len(data), PROGRESS_MIN_BYTES // 4)
    progress.begin(f"decompressing {_display(src)} ({_mb(len(data))})")
    try:
        text = tessik.decompress(data)
    except UnicodeDecodeError:
        progress.abort()
        raise CliError(f"{_display(src)}: not tessik data, or made with other assets "
                       f"(the result is not valid UTF-8)") from None
    except MemoryError:
        progress.abort()
        raise CliError(f"{_display(src)}: not tessik data (its header asks for more "
                       f"memory than there is)") from None
    except (ValueError, IndexError, RuntimeError) as exc:
        progress.abort()
        raise CliError(f"{_display(src)}: not tessik data ({exc})") from None
    raw = text.encode("utf-8")
    return _finish(args, progress, src, out, raw, f"{_display(src)}: {_mb(len(data))} -> {_mb(len(raw))}")


def cmd_train(args: argparse.Namespace) -> int:
    out = args.output
    if out == "-":
        raise CliError("train writes a router state file; name it with -o FILE")
    _check_output(out, args.corpus, args.force)
    tessik = _load_engine(args)
    with contextlib.ExitStack() as stack:
        if args.corpus == "-":
            # Hand the engine a file: a string argument that happens to name an
            # existing path would otherwise be read as that file.
            data = _read_input("-")
            tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="tessik-"))
            corpus = os.path.join(tmp, "corpus.txt")
            with open(corpus, "wb") as fh:
                fh.write(data)
            size = len(data)
        else:
            corpus = args.corpus
            path = Path(corpus)
            if not path.exists():
                # The engine would train on the name itself; a command line user
                # almost certainly mistyped a file name.
                raise CliError(f"{corpus}: no such file")
            if path.is_dir():
                raise CliError(f"{corpus}: is a directory")
            _check_readable(corpus, "corpus file")
            size = path.stat().st_size
        # Training prints its own start and end lines on stdout, so the status
        # here is a plain line before and the elapsed time after.
        show = not args.quiet and _stderr_is_tty()
        if show:
            sys.stderr.write(f"tessik: training on {_display(args.corpus)} ({_mb(size)})\n")
            sys.stderr.flush()
        start = time.perf_counter()
        sys.stdout.flush()
        try:
            with _silenced_stdout(args.quiet):
                tessik.train(corpus, out, quiet=True)
        except RuntimeError as exc:
            msg = str(exc)
            if msg.startswith("Cannot write router state to"):
                raise CliError(f"cannot write {out}") from None
            if msg.startswith("Cannot open corpus file"):
                raise CliError(f"{_display(args.corpus)}: cannot read corpus") from None
            raise CliError(f"training failed: {msg}") from None
        except MemoryError:
            raise CliError("out of memory while training") from None
        finally:
            _flush_c_stdio()
        if show:
            elapsed = time.perf_counter() - start
            sys.stderr.write(f"tessik: trained in {elapsed:.1f} s, router state in {out}\n")
    return EXIT_OK


def _find_harness() -> Path | None:
    """Locate bench/run.py: in the source checkout the package came from, or in the cwd."""
    here = Path(__file__).resolve().parent
    for root in (here.parent.parent, Path.cwd()):
        candidate = root / "bench" / "run.py"
        if candidate.is_file():
            return candidate
    return None


def cmd_bench(args: argparse.Namespace) -> int:
    missing = [name for name in BENCH_PACKAGES if importlib.util.find_spec(name) is None]
    if missing:
        raise CliError(f"the benchmark needs {', '.join(missing)}: "
                       f"pip install 'tessik[bench]' (or pip install .[bench] in the source tree)")
    harness = _find_harness()
    if harness is None:
        raise CliError("benchmark harness not found: it ships in the source tree as "
                       "bench/run.py; run tessik bench from a checkout")
    spec = importlib.util.spec_from_file_location("tessik_bench_run", harness)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up here
    spec.loader.exec_module(module)
    if args.vocab:
        _check_readable(args.vocab, "vocabulary file")
    if args.router:
        _check_readable(args.router, "router state file")
    try:
        module.run_benchmark(folder=args.folder, out_dir=args.out, runs=args.runs,
                             pattern=args.pattern, vocab=args.vocab or "",
                             router=args.router or "", memory=not args.no_memory)
    except module.BenchError as exc:
        raise CliError(str(exc)) from None
    return EXIT_OK


# ---------------------------------------------------------------- parser


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("tessik")
    except Exception:  # not installed as a distribution (e.g. run from the tree)
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--vocab", metavar="FILE", default="",
                        help="word-list file to load instead of the built-in one")
    common.add_argument("--router", metavar="FILE", default="",
                        help="router state file to load instead of the built-in one")
    common.add_argument("-q", "--quiet", action="store_true",
                        help="no progress line on stderr")

    parser = argparse.ArgumentParser(
        prog="tessik",
        description="Lossless compressor for natural-language UTF-8 text. "
                    "Compressed data decodes only with the vocabulary and router "
                    "state that made it.")
    parser.add_argument("--version", action="version", version=f"tessik {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    for name, func, helptext in (
        ("compress", cmd_compress, f"compress a UTF-8 text file to FILE{SUFFIX}"),
        ("decompress", cmd_decompress, f"restore the text from a {SUFFIX} file"),
    ):
        p = sub.add_parser(name, parents=[common], help=helptext, description=helptext)
        p.add_argument("file", metavar="FILE", help='input file, "-" for standard input')
        p.add_argument("-o", "--output", metavar="OUT",
                       help='output file, "-" for standard output')
        p.add_argument("-f", "--force", action="store_true",
                       help="overwrite an existing output file")
        p.add_argument("--rm", action="store_true",
                       help="remove the input file after a successful run")
        p.set_defaults(func=func)

    p = sub.add_parser("train", parents=[common],
                       help="train a router state file on a corpus",
                       description="Count expert transitions over a corpus and save them "
                                   "as a router state file (use it later with --router).")
    p.add_argument("corpus", metavar="CORPUS", help='corpus text file, "-" for standard input')
    p.add_argument("-o", "--output", metavar="STATE.json", default=DEFAULT_STATE,
                   help=f"router state file to write (default: {DEFAULT_STATE})")
    p.add_argument("-f", "--force", action="store_true",
                   help="overwrite an existing state file")
    p.set_defaults(func=cmd_train)

    p = sub.add_parser("bench", parents=[common],
                       help="compare tessik with other compressors",
                       description="Benchmark tessik against zlib, bz2, xz, zstd, brotli "
                                   "and PPMd (needs the [bench] extra).")
    p.add_argument("folder", metavar="FOLDER", nargs="?", default=None,
                   help="folder of text files (default: the development corpus if "
                        "present, else the shipped sample)")
    p.add_argument("--out", metavar="DIR", default=None,
                   help="results folder (default: bench/results)")
    p.add_argument("--runs", type=int, default=3, help="runs per figure (median)")
    p.add_argument("--pattern", default="*.txt", help="file name pattern (default: *.txt)")
    p.add_argument("--no-memory", action="store_true",
                   help="skip the peak-memory subprocesses")
    p.set_defaults(func=cmd_bench)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        return args.func(args)
    except CliError as exc:
        sys.stderr.write(f"tessik: {exc}\n")
        return EXIT_ERROR
    except KeyboardInterrupt:
        sys.stderr.write("\ntessik: interrupted\n")
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
