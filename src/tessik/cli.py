"""Command line interface: ``tessik compress|decompress|test|list|train``.

Every user error (missing file, existing output, damaged data, data of other
assets, a failed write) ends with one line on stderr that starts with
"tessik: " and a non-zero exit status, never a traceback.

No data is lost on a failure: every output file is written to a temporary file
in the target folder, flushed, fsynced and renamed into place, so a full disk,
Ctrl-C or a kill leaves no file under the final name and an existing output
untouched; every write is checked; ``--rm`` removes the input only after all of
that succeeded.
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import signal
import stat
import sys
import tempfile
from pathlib import Path

from . import container
from .container import MAGIC, TessikCompressor
from .tskfile import TessikFile

SUFFIX = ".tsk"
DEFAULT_STATE = "router_stateless_v5_2nd_order.json"
# Inputs at least this large get a progress bar when stderr is a terminal.
PROGRESS_MIN_BYTES = 4_000_000
# Input is read, and output written, a block at a time.
CHUNK = container.DEFAULT_BLOCK_SIZE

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


def _note(args, message: str) -> None:
    if not args.quiet:
        sys.stderr.write(f"tessik: {message}\n")


def _stderr_is_tty() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


class _Progress:
    """A progress bar (tqdm) over the input, block by block, on a terminal only."""

    def __init__(self, args, size, label: str):
        self._bar = None
        if args.quiet or size is None or size < PROGRESS_MIN_BYTES or not _stderr_is_tty():
            return
        from tqdm import tqdm

        try:
            width, height = os.get_terminal_size(sys.stderr.fileno())
        except (OSError, ValueError):
            width = height = 0
        # A terminal that reports no size (a fresh pty) would get no bar at all.
        self._bar = tqdm(total=size, unit="B", unit_scale=True, unit_divisor=1000,
                         desc=f"tessik: {label}", file=sys.stderr, leave=False,
                         ncols=width or 80, nrows=height or 24)

    def to(self, position: int) -> None:
        if self._bar is not None:
            self._bar.update(position - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


class _Input:
    """The input as a binary stream that counts what was read; read errors become CliError."""

    def __init__(self, name: str, refuse_tty: bool = False):
        self.name = name
        self.position = 0
        self._prefix = b""
        if name == "-":
            if refuse_tty and sys.stdin.isatty():
                raise CliError("refusing to read compressed data from a terminal")
            self._fp = sys.stdin.buffer
            self._close = False
            self.size = None
            self.mode = None
            return
        path = Path(name)
        if not path.exists():
            raise CliError(f"{name}: no such file")
        if path.is_dir():
            raise CliError(f"{name}: is a directory")
        try:
            self._fp = open(name, "rb")
            st = os.fstat(self._fp.fileno())
        except OSError as exc:
            raise CliError(f"{name}: cannot read: {_os_reason(exc)}") from None
        self._close = True
        self.size = st.st_size if stat.S_ISREG(st.st_mode) else None
        self.mode = stat.S_IMODE(st.st_mode) if stat.S_ISREG(st.st_mode) else None

    def read(self, n: int = -1) -> bytes:
        if self._prefix:
            if 0 <= n < len(self._prefix):
                data, self._prefix = self._prefix[:n], self._prefix[n:]
                return data
            data, self._prefix = self._prefix, b""
            return data + self._read(-1) if n < 0 else data
        return self._read(n)

    def _read(self, n: int) -> bytes:
        try:
            # From a pipe, take what has arrived rather than wait for a full chunk,
            # so every complete block is compressed and written as soon as it can be.
            data = self._fp.read1(n) if self.name == "-" and n > 0 else self._fp.read(n)
        except OSError as exc:
            raise CliError(f"{_display(self.name)}: cannot read: {_os_reason(exc)}") from None
        self.position += len(data)
        return data

    def head(self, n: int) -> bytes:
        """The first ``n`` bytes (fewer at the end), left in place for the next read."""
        data = container.read_exact(self, n)
        self._prefix = data
        return data

    def seekable(self) -> bool:
        return False

    def close(self) -> None:
        if self._close:
            self._fp.close()


class _Sink:
    """Writes every byte to a file descriptor or fails with a CliError naming the target."""

    def __init__(self, fd: int, name: str):
        self.fd = fd
        self.name = name
        self.written = 0

    def write(self, data) -> int:
        view = memoryview(data).cast("B")
        done = 0
        try:
            while done < view.nbytes:
                n = os.write(self.fd, view[done:])
                if n <= 0:
                    raise OSError(errno.EIO, "short write")
                done += n
        except BrokenPipeError:
            raise CliError(f"cannot write to {self.name}: the reader closed the pipe") from None
        except OSError as exc:
            raise CliError(f"cannot write {self.name}: {_os_reason(exc)}") from None
        self.written += done
        return done

    def flush(self) -> None:
        pass

    def sync(self) -> None:
        """fsync, except where there is nothing to sync (a pipe or a terminal)."""
        try:
            os.fsync(self.fd)
        except OSError as exc:
            if exc.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EROFS, errno.EBADF):
                raise CliError(f"cannot write {self.name}: {_os_reason(exc)}") from None


def _default_file_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def _check_output(out: str, src: str, force: bool) -> None:
    """Refuse to clobber an existing file or the input itself, before any work."""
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


def _sync_folder(folder: str) -> None:
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


@contextlib.contextmanager
def _output(out: str, force: bool, mode: int | None = None):
    """A _Sink for ``out``: standard output for "-", else a file that appears only when complete.

    A regular file is written as a temporary file next to it and renamed into
    place after fsync; without ``force`` the rename is a hard link, which fails
    if the name was taken meanwhile. A device or pipe that ``-f`` names is
    written in place.
    """
    if out == "-":
        sys.stdout.flush()
        sink = _Sink(sys.stdout.fileno(), "standard output")
        yield sink
        sink.sync()
        return
    try:
        existing = os.stat(out)
    except OSError:
        existing = None
    if existing is not None and not stat.S_ISREG(existing.st_mode):
        if not force:
            raise CliError(f"{out} already exists; use -f to overwrite it")
        try:
            fd = os.open(out, os.O_WRONLY | os.O_TRUNC)
        except OSError as exc:
            raise CliError(f"cannot write {out}: {_os_reason(exc)}") from None
        try:
            sink = _Sink(fd, out)
            yield sink
            sink.sync()
        finally:
            os.close(fd)
        return
    folder = os.path.dirname(out) or "."
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(out)}.", suffix=".part", dir=folder)
    except OSError as exc:
        raise CliError(f"cannot write {out}: {_os_reason(exc)}") from None
    try:
        try:
            os.fchmod(fd, _default_file_mode() if mode is None else mode)
        except OSError:
            pass
        sink = _Sink(fd, out)
        yield sink
        sink.sync()
        os.close(fd)
        fd = -1
        _move_into_place(tmp, out, force)
        _sync_folder(folder)
    except BaseException:
        if fd >= 0:
            os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


def _move_into_place(tmp: str, out: str, force: bool) -> None:
    try:
        if force:
            os.replace(tmp, out)
            return
        try:
            os.link(tmp, out)
        except FileExistsError:
            raise CliError(f"{out} already exists; use -f to overwrite it") from None
        except OSError as exc:
            # Filesystems without hard links: check, then rename.
            if exc.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK):
                raise
            if os.path.lexists(out):
                raise CliError(f"{out} already exists; use -f to overwrite it") from None
            os.rename(tmp, out)
            return
        os.unlink(tmp)
    except OSError as exc:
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


def _load_codec(args: argparse.Namespace):
    """The codec for the assets named on the command line (the built-in ones by default)."""
    import tessik

    if args.vocab:
        _check_readable(args.vocab, "vocabulary file")
    if args.router:
        _check_readable(args.router, "router state file")
    try:
        if not args.vocab and not args.router:
            return tessik.default_codec()
        return tessik.Codec(args.vocab or None, args.router or None)
    except (OSError, RuntimeError, ValueError, IndexError) as exc:
        raise CliError(f"cannot load assets: {exc}") from None


# ---------------------------------------------------------------- commands


def _compressed_output_name(args) -> str:
    if args.stdout:
        return "-"
    if args.output is not None:
        return args.output
    return "-" if args.file == "-" else args.file + SUFFIX


def cmd_compress(args: argparse.Namespace) -> int:
    src = args.file
    out = _compressed_output_name(args)
    if out == "-" and sys.stdout.isatty() and not args.force:
        raise CliError("refusing to write compressed data to a terminal; use -o or -f")
    _check_output(out, src, args.force)
    codec = _load_codec(args)
    source = _Input(src)
    progress = _Progress(args, source.size, f"compressing {os.path.basename(_display(src))}")
    try:
        compressor = TessikCompressor(args.level, codec, method=args.method, threads=args.threads)
        try:
            with _output(out, args.force, source.mode) as sink:
                while chunk := source.read(CHUNK):
                    sink.write(compressor.compress(chunk))
                    progress.to(source.position)
                sink.write(compressor.flush())
        except ValueError as exc:
            raise CliError(f"{_display(src)}: compression failed: {exc}") from None
        except MemoryError:
            raise CliError(f"{_display(src)}: out of memory while compressing") from None
        finally:
            compressor.close()
    finally:
        progress.close()
        source.close()
    if args.verbose:
        bits = 8 * sink.written / source.position if source.position else 0.0
        _note(args, f"{_display(src)}: {_mb(source.position)} -> {_mb(sink.written)} "
                    f"({bits:.3f} bits/byte)")
    if args.rm:
        _remove_input(src)
    return EXIT_OK


def _decompressed_output_name(args) -> str:
    src = args.file
    if args.stdout or (src == "-" and args.output is None):
        return "-"
    if args.output is not None:
        return args.output
    if src.endswith(SUFFIX) and len(os.path.basename(src)) > len(SUFFIX):
        return src[: -len(SUFFIX)]
    raise CliError(f"{src}: name does not end in {SUFFIX}; use -o to name the output")


def _decode(args, source: _Input, sink, codec) -> int:
    """Decode the input (container, or a 0.1.0 bare stream) into ``sink``; returns bytes written."""
    name = _display(source.name)
    head = source.head(len(MAGIC))
    progress = _Progress(args, source.size, f"decompressing {os.path.basename(name)}")
    written = 0
    try:
        if head and head == MAGIC[: len(head)]:
            reader = TessikFile(source, "rb", codec=codec, threads=args.threads)
            try:
                while chunk := reader.read(CHUNK):
                    if sink is not None:
                        sink.write(chunk)
                    written += len(chunk)
                    progress.to(source.position)
            finally:
                reader.close()
            return written
        # No magic: the bare stream that tessik 0.1.0 wrote, tried only when small.
        text = container.decompress_bare_file(source, codec)
        if text:
            _note(args, f"{name}: a tessik 0.1.0 file (no container): decoded without "
                        f"checksums or a check of the assets it was made with")
        if sink is not None:
            sink.write(text)
        return len(text)
    except ValueError as exc:
        raise CliError(f"{name}: not tessik data, or damaged: {exc}") from None
    except MemoryError:
        raise CliError(f"{name}: out of memory while decompressing") from None
    finally:
        progress.close()


def cmd_decompress(args: argparse.Namespace) -> int:
    src = args.file
    out = _decompressed_output_name(args)
    _check_output(out, src, args.force)
    codec = _load_codec(args)
    source = _Input(src, refuse_tty=True)
    try:
        with _output(out, args.force, source.mode) as sink:
            written = _decode(args, source, sink, codec)
    finally:
        source.close()
    if args.verbose:
        _note(args, f"{_display(src)}: {_mb(source.position)} -> {_mb(written)}")
    if args.rm:
        _remove_input(src)
    return EXIT_OK


def cmd_test(args: argparse.Namespace) -> int:
    codec = _load_codec(args)
    for name in args.files:
        source = _Input(name, refuse_tty=True)
        try:
            written = _decode(args, source, None, codec)
        finally:
            source.close()
        if args.verbose:
            _note(args, f"{_display(name)}: ok ({_mb(written)} of text)")
    return EXIT_OK


def cmd_list(args: argparse.Namespace) -> int:
    rows = []
    for name in args.files:
        source = _Input(name, refuse_tty=True)
        try:
            streams = container.scan(source)
        except ValueError as exc:
            raise CliError(f"{_display(name)}: {exc}") from None
        finally:
            source.close()
        rows.append((name, source.position, streams))
    print(f"{'streams':>7} {'blocks':>7} {'compressed':>12} {'original':>12} {'ratio':>6} "
          f"{'bits/byte':>9}  {'fingerprint':16}  file")
    for name, size, streams in rows:
        original = sum(s.original for s in streams)
        blocks = sum(len(s.blocks) for s in streams)
        ratio = f"{original / size:.3f}" if size and original else "-"
        bits = f"{8 * size / original:.3f}" if original else "-"
        prints = ",".join(sorted({s.fingerprint for s in streams})) or "-"
        print(f"{len(streams):>7} {blocks:>7} {size:>12,} {original:>12,} {ratio:>6} {bits:>9}  "
              f"{prints:16}  {_display(name)}")
        if args.verbose:
            for s_index, stream in enumerate(streams):
                print(f"  stream {s_index}: block size {stream.block_size:,}, "
                      f"fingerprint {stream.fingerprint}")
                for b_index, block in enumerate(stream.blocks):
                    print(f"    block {b_index}: method {block.method}, {block.compressed:,} -> "
                          f"{block.original:,} bytes, xxh64 {block.checksum}")
    return EXIT_OK


def cmd_train(args: argparse.Namespace) -> int:
    out = args.output
    if out == "-":
        raise CliError("train writes a router state file; name it with -o FILE")
    if args.corpus != "-":
        path = Path(args.corpus)
        if not path.exists():
            raise CliError(f"{args.corpus}: no such file")
        if path.is_dir():
            raise CliError(f"{args.corpus}: is a directory")
    _check_output(out, args.corpus, args.force)
    codec = _load_codec(args)
    source = _Input(args.corpus)
    try:
        corpus = source.read()
    finally:
        source.close()
    try:
        trained = codec.train(corpus)
    except MemoryError:
        raise CliError("out of memory while training") from None
    except (RuntimeError, ValueError) as exc:
        raise CliError(f"training failed: {exc}") from None
    try:
        state = trained.router_state()
    except (RuntimeError, ValueError) as exc:
        raise CliError(f"training failed: {exc}") from None
    with _output(out, args.force) as sink:
        sink.write(state)
    if args.verbose:
        _note(args, f"trained on {_display(args.corpus)} ({_mb(len(corpus))}), "
                    f"router state in {out}")
    return EXIT_OK


# ---------------------------------------------------------------- parser


def _version() -> str:
    try:
        from importlib.metadata import version

        return version("tessik")
    except Exception:  # not installed as a distribution (e.g. run from the tree)
        return "unknown"


def _threads(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be a whole number of at least 1, not {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--vocab", metavar="FILE", default="",
                        help="word-list file to load instead of the built-in one")
    common.add_argument("--router", metavar="FILE", default="",
                        help="router state file to load instead of the built-in one")
    talk = common.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true",
                      help="no progress bar and no notices on stderr")
    talk.add_argument("-v", "--verbose", action="store_true",
                      help="a summary line per file on stderr")
    common.add_argument("-T", "--threads", metavar="N", type=_threads, default=None,
                        help="blocks worked on at once (default: the cores available)")

    parser = argparse.ArgumentParser(
        prog="tessik",
        description="Lossless compressor for natural-language text. Compressed data "
                    "decodes only with the vocabulary and router state that made it.")
    parser.add_argument("--version", action="version", version=f"tessik {_version()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True

    for name, func, helptext in (
        ("compress", cmd_compress, f"compress a text file to FILE{SUFFIX}"),
        ("decompress", cmd_decompress, f"restore the text from a {SUFFIX} file"),
    ):
        p = sub.add_parser(name, parents=[common], help=helptext, description=helptext)
        p.add_argument("file", metavar="FILE", help='input file, "-" for standard input')
        p.add_argument("-o", "--output", metavar="OUT",
                       help='output file, "-" for standard output')
        p.add_argument("-c", "--stdout", action="store_true", help="write to standard output")
        p.add_argument("-f", "--force", action="store_true",
                       help="overwrite an existing output file")
        keep = p.add_mutually_exclusive_group()
        keep.add_argument("-k", "--keep", action="store_true",
                          help="keep the input file (the default)")
        keep.add_argument("--rm", action="store_true",
                          help="remove the input file once the output is safely written")
        if name == "compress":
            for level in range(1, 10):
                p.add_argument(f"-{level}", dest="level", action="store_const", const=level,
                               help=argparse.SUPPRESS)
            p.set_defaults(level=None)
            p.add_argument("--method", choices=("classic", "context"), default="classic",
                           help="coding method: classic (the default) or context (word-context "
                                "models with built-in statistics; smaller, slower); readers take "
                                "the method from the file")
            p.epilog = "-1 ... -9: compression level (default: 5; 1 is fastest, 9 smallest)"
        p.set_defaults(func=func)

    for name, func, helptext in (
        ("test", cmd_test, f"check {SUFFIX} files without writing anything"),
        ("list", cmd_list, f"show sizes, ratio, blocks and asset fingerprint of {SUFFIX} files"),
    ):
        p = sub.add_parser(name, parents=[common], help=helptext, description=helptext)
        p.add_argument("files", metavar="FILE", nargs="+", help='input files, "-" for standard input')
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
    return parser


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    # SIGTERM cleans up like Ctrl-C: temporary files go, existing outputs stay.
    with contextlib.suppress(ValueError):  # not in the main thread
        signal.signal(signal.SIGTERM, _raise_interrupt)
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
