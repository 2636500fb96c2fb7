"""The command line: ``tessik [OPTIONS] [FILE...]`` in the shape of gzip, xz and zstd.

``tessik FILE...`` compresses, ``-d`` decompresses, ``-t`` tests and ``-l``
lists; the subcommands ``compress``, ``decompress``, ``test``, ``list`` and
``train`` do the same (and ``train`` builds a router state). Every file named
is handled and reported on its own; the exit status is the worst of them: 0 all
went well, 2 a warning (a file skipped), 1 an error (also a usage error).

Each failure is one line on standard error that starts with "tessik: ", never a
traceback: ``main`` is the one place where an exception becomes that line and
its exit status (``_describe``).

No data is lost on a failure: an output file is written by ``_atomic`` (a
temporary file beside it, moved into place once complete), every write is
checked, and ``--rm`` removes the input only once its output file is in place.
SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary files before the
program ends; a reader that closes the pipe on standard output ends it quietly,
as it ends gzip (by SIGPIPE, status 141 in a shell).
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import stat
import sys

from . import _atomic, container
from .constants import AUTO_METHOD, DEFAULT_LEVEL, LEVELS, MAX_LEVEL, METHOD_NAMES, METHODS, MIN_LEVEL
from .errors import TessikError, TruncatedDataError

SUFFIX = ".tsk"
DEFAULT_STATE = "router_stateless_v5_2nd_order.json"
# Inputs at least this large get a progress bar when stderr is a terminal.
PROGRESS_MIN_BYTES = 4_000_000
# Input is read, and output written, a block at a time.
CHUNK = container.DEFAULT_BLOCK_SIZE
# A file without the container's magic bytes is decoded as a bare stream of
# tessik 0.1.0 (held whole in memory) only up to this size, the file layer's limit.
# Bytes read to tell a bare stream of tessik 0.1.0 from other data.

EXIT_OK = 0
EXIT_ERROR = 1
EXIT_WARNING = 2
EXIT_INTERRUPTED = 130
# An error outranks a warning, which outranks success.
_RANK = {EXIT_OK: 0, EXIT_WARNING: 1, EXIT_ERROR: 2}

SUBCOMMANDS = ("compress", "decompress", "test", "list", "train")
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE)


class CliError(Exception):
    """A failure of one file (or of the call) with its message; a warning when status is 2."""

    def __init__(self, message: str, status: int = EXIT_ERROR):
        super().__init__(message)
        self.status = status


class UsageError(CliError):
    """Options that do not go together or cannot be read."""


class Stopped(BaseException):
    """A signal asked the program to end: temporary files go, then it ends the way the signal says."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def _worse(a: int, b: int) -> int:
    return a if _RANK[a] >= _RANK[b] else b


# ---------------------------------------------------------------- signals and descriptors


class _Signals:
    """Handlers that turn SIGINT, SIGTERM, SIGHUP and SIGPIPE into ``Stopped``, once.

    Only the first signal raises: a second one (a second Ctrl-C) must not break
    off the cleanup that the first one started. A signal the program was started
    with ignored (``nohup``, a background job) stays ignored; SIGPIPE is always
    handled, because Python itself ignores it at start-up.
    """

    def __init__(self):
        self.signum: int | None = None
        self.done = False
        self._previous = {}

    def install(self) -> None:
        self.signum = None
        self.done = False
        for signum in _STOP_SIGNALS:
            with contextlib.suppress(ValueError):  # not the main thread: leave signals alone
                previous = signal.getsignal(signum)
                if previous == signal.SIG_IGN and signum != signal.SIGPIPE:
                    continue
                signal.signal(signum, self._handle)
                self._previous[signum] = previous

    def finish(self, restore: bool) -> None:
        """The work is over: later signals change nothing (or the caller's handlers come back)."""
        self.done = True
        if restore:
            for signum, previous in self._previous.items():
                signal.signal(signum, previous)
        self._previous.clear()

    def _handle(self, signum, frame) -> None:
        if self.signum is None and not self.done:
            self.signum = signum
            raise Stopped(signum)

    def stop(self, signum: int) -> Stopped:
        """The exception for a stop the program found itself (EPIPE: SIGPIPE follows it)."""
        if self.signum is None:
            self.signum = signum
        return Stopped(signum)


# Signal handlers belong to the process, so there is one set of them.
_signals = _Signals()


def _end_by_signal(signum: int) -> int:
    """After the cleanup: Ctrl-C exits with 130, other signals end the program as they would have."""
    if signum == signal.SIGINT:
        _say("interrupted")
        return EXIT_INTERRUPTED
    if signum != signal.SIGPIPE:  # a closed pipe ends quietly, as it ends gzip, xz and zstd
        _say(f"stopped by {signal.Signals(signum).name}")
    with contextlib.suppress(OSError, ValueError):
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
    return 128 + signum  # only if the signal did not end the program


def _plug_standard_descriptors() -> frozenset:
    """Open /dev/null on standard descriptors that are closed; returns the closed ones.

    Otherwise the next file opened would get number 0, 1 or 2, and whatever is
    meant for standard output or error would end up in it.
    """
    closed = set()
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            closed.add(fd)
            plug = os.open(os.devnull, os.O_RDWR)
            if plug != fd:
                os.dup2(plug, fd)
                os.close(plug)
    if 1 in closed and sys.stdout is None:  # where argparse prints --help
        sys.stdout = open(1, "w", closefd=False)
    return frozenset(closed)


def _say(message: str) -> None:
    """One line on standard error (lost without a word when it cannot be written)."""
    with contextlib.suppress(OSError):
        os.write(2, f"tessik: {message}\n".encode(errors="surrogateescape"))


def _note(args, message: str) -> None:
    if not args.quiet:
        _say(message)


# ---------------------------------------------------------------- inputs and outputs


def _display(name: str) -> str:
    return "standard input" if name == "-" else name


def _mb(n: int) -> str:
    return f"{n / 1e6:.1f} MB"


class _Progress:
    """A progress bar (tqdm) on a terminal only, for inputs of at least PROGRESS_MIN_BYTES."""

    def __init__(self, args, input_size, label: str, total=None):
        self._bar = None
        if not self.wanted(args, input_size):
            return
        from tqdm import tqdm

        try:
            width, height = os.get_terminal_size(2)
        except OSError:
            width = height = 0
        # A terminal that reports no size (a fresh pty) would get no bar at all.
        self._bar = tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1000,
                         desc=f"tessik: {label}", file=sys.stderr, leave=False,
                         ncols=width or 80, nrows=height or 24)

    @staticmethod
    def wanted(args, input_size) -> bool:
        return (not args.quiet and input_size is not None and input_size >= PROGRESS_MIN_BYTES
                and sys.stderr is not None and os.isatty(2))

    def to(self, position: int) -> None:
        if self._bar is not None:
            self._bar.update(position - self._bar.n)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()
            self._bar = None


class _Input:
    """An input file or standard input, as a binary stream that counts what was read.

    Opening errors are left to ``main`` (their message is the system's, after
    the name, as gzip prints it); read errors say that reading failed, so that
    they cannot pass for errors of the output.
    """

    def __init__(self, name: str, ctx, *, compressed: bool):
        self.name = name
        self.position = 0
        self.stat = None
        self._prefix = b""
        self.device = False
        if name == "-":
            if 0 in ctx.closed:
                raise CliError("standard input is closed")
            if compressed and os.isatty(0):
                raise CliError("refusing to read compressed data from a terminal")
            self._fp = open(0, "rb", closefd=False)
        else:
            self._fp = open(name, "rb")
            st = os.fstat(self._fp.fileno())
            if stat.S_ISREG(st.st_mode):
                self.stat = st
            self.device = stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode)
        self.pipe = self.stat is None

    @property
    def size(self):
        return None if self.stat is None else self.stat.st_size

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
            data = self._fp.read1(n) if self.pipe and n > 0 else self._fp.read(n)
        except OSError as exc:
            raise CliError(f"{_display(self.name)}: cannot read: {exc.strerror or exc}") from None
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
        self._fp.close()


class _Sink:
    """Writes every byte to a descriptor that is not a regular file (standard output, a device)."""

    def __init__(self, fd: int, name: str):
        self._fd = fd
        self.name = name
        self.written = 0

    def write(self, data) -> int:
        try:
            done = _atomic.write_all(self._fd, data)
        except BrokenPipeError:
            # The reader has all it wants (``tessik -dc x.tsk | head``): end as gzip does.
            raise _signals.stop(signal.SIGPIPE) from None
        self.written += done
        return done


def _write_error(out: str, exc: OSError) -> CliError:
    if isinstance(exc, FileExistsError):
        return CliError(f"{out} already exists; use -f to overwrite it")
    return CliError(f"cannot write {_display_out(out)}: {exc.strerror or exc}")


def _display_out(out: str) -> str:
    return "standard output" if out == "-" else out


def _check_output(out: str, source: _Input, force: bool) -> None:
    """Refuse to clobber an existing file or the input itself, before any work."""
    if out == "-":
        return
    if os.path.isdir(out):
        raise CliError(f"{out}: is a directory")
    if os.path.lexists(out):
        if source.stat is not None and os.path.exists(out) and os.path.samefile(source.name, out):
            raise CliError(f"{out}: output would overwrite the input")
        if not force:
            raise CliError(f"{out} already exists; use -f to overwrite it")
    parent = os.path.dirname(out) or "."
    if not os.path.isdir(parent):
        raise CliError(f"cannot write {out}: directory {parent} does not exist")


@contextlib.contextmanager
def _output(out: str, ctx, force: bool, like=None):
    """Where the output goes: standard output for "-", else a file that appears only when complete.

    A new regular file gets the mode and the access and modification times of
    the stat result ``like`` (the input's), as gzip, xz and zstd give them. A
    device or pipe that ``-f`` names is written in place.
    """
    try:
        if out == "-":
            if 1 in ctx.closed:
                raise CliError("standard output is closed")
            yield _Sink(1, "standard output")
            return
        existing = None
        with contextlib.suppress(OSError):
            existing = os.stat(out)
        if existing is not None and not stat.S_ISREG(existing.st_mode):
            fd = os.open(out, os.O_WRONLY | os.O_TRUNC | os.O_CLOEXEC)
            try:
                yield _Sink(fd, out)
            finally:
                os.close(fd)
            return
        mode = times = None
        if like is not None:
            mode = stat.S_IMODE(like.st_mode)
            times = (like.st_atime_ns, like.st_mtime_ns)
        with _atomic.atomic_write(out, overwrite=force, mode=mode, times_ns=times) as sink:
            yield sink
    except OSError as exc:
        raise _write_error(out, exc) from None


def _remove_input(source: _Input) -> None:
    if source.stat is None:  # standard input, a device or a pipe: nothing to remove
        return
    try:
        os.remove(source.name)
    except OSError as exc:
        raise CliError(f"{source.name}: output written, but the input could not be removed: "
                       f"{exc.strerror or exc}") from None


# ---------------------------------------------------------------- assets


def _load_codec(args):
    """The codec for the assets named on the command line (the built-in ones by default)."""
    import tessik

    for path, what in ((args.vocab, "vocabulary file"), (args.router, "router state file")):
        if path:
            try:
                with open(path, "rb"):
                    pass
            except OSError as exc:
                raise CliError(f"cannot read {what} {path}: {exc.strerror or exc}") from None
    try:
        if not args.vocab and not args.router:
            return tessik.default_codec()
        return tessik.Codec(args.vocab or None, args.router or None)
    except (OSError, RuntimeError, ValueError, IndexError) as exc:
        raise CliError(f"cannot load assets: {exc}") from None


# ---------------------------------------------------------------- the work on one file


def _compressed_name(args, name: str) -> str:
    if args.stdout or name == "-" and args.output is None:
        return "-"
    if args.output is not None:
        return args.output
    if name.endswith(SUFFIX) and not args.force:
        raise CliError(f"{name}: already ends in {SUFFIX}; skipped (-f compresses it anyway)",
                       EXIT_WARNING)
    return name + SUFFIX


def _refuse_link(args, name: str, out: str) -> None:
    """As gzip, xz and zstd: a symbolic link is not replaced by an output beside it unless -f."""
    if out != "-" and args.output is None and not args.force and name != "-" and os.path.islink(name):
        raise CliError(f"{name}: is a symbolic link; skipped (-f follows it)", EXIT_WARNING)


def _compress_file(args, name: str, ctx) -> int:
    out = _compressed_name(args, name)
    _refuse_link(args, name, out)
    if out == "-" and 1 not in ctx.closed and os.isatty(1) and not args.force:
        raise CliError("refusing to write compressed data to a terminal; use -o or -f")
    source = _Input(name, ctx, compressed=False)
    try:
        if source.device and args.output is None and out != "-":
            # As gzip, xz and zstd: /dev/zero (or a disk) is not made into NAME.tsk beside it.
            raise CliError(f"{name}: not a regular file; skipped (-c or -o reads it)", EXIT_WARNING)
        _check_output(out, source, args.force)
        compressor = container.TessikCompressor(args.level, ctx.codec, method=args.method,
                                                threads=args.threads)
        progress = _Progress(args, source.size, f"compressing {os.path.basename(_display(name))}",
                             source.size)
        try:
            with _output(out, ctx, args.force, source.stat) as sink:
                while chunk := source.read(CHUNK):
                    sink.write(compressor.compress(chunk))
                    progress.to(source.position)
                sink.write(compressor.flush())
        finally:
            progress.close()
            compressor.close()
    finally:
        source.close()
    if args.verbose:
        bits = 8 * sink.written / source.position if source.position else 0.0
        _note(args, f"{_display(name)}: {_mb(source.position)} -> {_mb(sink.written)} "
                    f"({bits:.3f} bits/byte)")
    if args.rm:
        _remove_input(source)
    return EXIT_OK


def _decompressed_name(args, name: str) -> str:
    if args.stdout or name == "-" and args.output is None:
        return "-"
    if args.output is not None:
        return args.output
    if name.endswith(SUFFIX) and len(os.path.basename(name)) > len(SUFFIX):
        return name[: -len(SUFFIX)]
    raise CliError(f"{name}: name does not end in {SUFFIX}; skipped (-o names the output, "
                   f"-c writes to standard output)", EXIT_WARNING)


def _original_size(source: _Input):
    """The text size a regular .tsk file holds, from its frames (None when it cannot be read)."""
    if source.stat is None:
        return None
    try:
        with open(source.name, "rb") as fp:
            return sum(s.original for s in container.scan(fp))
    except (OSError, ValueError):
        return None  # decoding will say what is wrong


def _decode_bare_stream(args, source: _Input, sink, codec) -> int:
    name = _display(source.name)
    size = source.size
    if size is not None and size > container.MAX_BARE_STREAM:
        raise CliError(f"{name}: not a .tsk file")
    text = container.decompress_bare_file(source, codec)
    _note(args, f"{name}: a tessik 0.1.0 file (no container): decoded without checksums "
                f"or a check of the assets it was made with")
    if sink is not None:
        sink.write(text)
    return len(text)


def _decode(args, source: _Input, sink, codec) -> int:
    """Decode the input (a container, or a 0.1.0 bare stream) into ``sink``; returns its size."""
    head = source.head(len(container.MAGIC))
    if not head:
        raise TruncatedDataError("truncated .tsk file: it is empty")
    if head != container.MAGIC[: len(head)]:
        return _decode_bare_stream(args, source, sink, codec)
    # The bar counts the text written, out of the total that the frames announce.
    total = _original_size(source) if _Progress.wanted(args, source.size) else None
    progress = _Progress(args, source.size,
                         f"decompressing {os.path.basename(_display(source.name))}", total)
    from .tskfile import TessikFile

    written = 0
    reader = TessikFile(source, "rb", codec=codec, threads=args.threads, max_block_size=args.max_block_size)
    try:
        while chunk := reader.read(CHUNK):
            if sink is not None:
                sink.write(chunk)
            written += len(chunk)
            progress.to(written)
    finally:
        reader.close()
        progress.close()
    return written


def _decompress_file(args, name: str, ctx) -> int:
    out = _decompressed_name(args, name)
    _refuse_link(args, name, out)
    source = _Input(name, ctx, compressed=True)
    try:
        _check_output(out, source, args.force)
        with _output(out, ctx, args.force, source.stat) as sink:
            written = _decode(args, source, sink, ctx.codec)
    finally:
        source.close()
    if args.verbose:
        _note(args, f"{_display(name)}: {_mb(source.position)} -> {_mb(written)}")
    if args.rm:
        _remove_input(source)
    return EXIT_OK


def _test_file(args, name: str, ctx) -> int:
    source = _Input(name, ctx, compressed=True)
    try:
        written = _decode(args, source, None, ctx.codec)
    finally:
        source.close()
    if args.verbose:
        _note(args, f"{_display(name)}: ok ({_mb(written)} of text)")
    return EXIT_OK


_LIST_HEADER = (f"{'streams':>7} {'blocks':>7} {'compressed':>12} {'original':>12} {'ratio':>6} "
                f"{'bits/byte':>9}  {'fingerprint':16}  file\n")


def _list_row(streams: int, blocks: int, size: int, original: int, prints: str, name: str) -> str:
    ratio = f"{original / size:.3f}" if size and original else "-"
    bits = f"{8 * size / original:.3f}" if original else "-"
    return (f"{streams:>7} {blocks:>7} {size:>12,} {original:>12,} {ratio:>6} {bits:>9}  "
            f"{prints or '-':16}  {name}\n")


def _list_file(args, name: str, ctx) -> int:
    """One row per file, written as soon as the file is read (rows of bad files are errors)."""
    source = _Input(name, ctx, compressed=True)
    try:
        head = source.head(len(container.MAGIC))
        if not head:
            raise TruncatedDataError("truncated .tsk file: it is empty")
        if head != container.MAGIC[: len(head)]:
            raise CliError(f"{_display(name)}: not a .tsk file")
        streams = container.scan(source)
    finally:
        source.close()
    lines = [] if ctx.listed else [_LIST_HEADER]
    original = sum(s.original for s in streams)
    blocks = sum(len(s.blocks) for s in streams)
    prints = ",".join(sorted({s.fingerprint for s in streams}))
    lines.append(_list_row(len(streams), blocks, source.position, original, prints, _display(name)))
    if args.verbose:
        for s_index, stream in enumerate(streams):
            lines.append(f"  stream {s_index}: block size {stream.block_size:,}, "
                         f"fingerprint {stream.fingerprint}\n")
            for b_index, block in enumerate(stream.blocks):
                method = METHOD_NAMES.get(block.method, "unknown")
                lines.append(f"    block {b_index}: method {block.method} ({method}), {block.compressed:,} -> "
                             f"{block.original:,} bytes, xxh64 {block.checksum}\n")
    with _output("-", ctx, False) as sink:
        sink.write("".join(lines).encode(errors="surrogateescape"))
    ctx.listed.append((len(streams), blocks, source.position, original))
    return EXIT_OK


def _list_totals(ctx) -> None:
    if len(ctx.listed) < 2:
        return
    sums = [sum(row[i] for row in ctx.listed) for i in range(4)]
    with _output("-", ctx, False) as sink:
        sink.write(_list_row(*sums, "", f"(totals of {len(ctx.listed)} files)").encode())


def _train_file(args, name: str, ctx) -> int:
    out = args.output
    source = _Input(name, ctx, compressed=False)
    try:
        _check_output(out, source, args.force)
        corpus = source.read()
    finally:
        source.close()
    try:
        state = ctx.codec.train(corpus).router_state()
    except (RuntimeError, ValueError) as exc:
        raise CliError(f"training failed: {exc}") from None
    with _output(out, ctx, args.force) as sink:
        sink.write(state)
    if args.verbose:
        _note(args, f"trained on {_display(name)} ({_mb(len(corpus))}), "
                    f"router state in {out}")
    return EXIT_OK


_HANDLERS = {"compress": _compress_file, "decompress": _decompress_file, "test": _test_file,
             "list": _list_file, "train": _train_file}


# ---------------------------------------------------------------- errors: the one mapping


def _describe(exc: BaseException, name: str | None) -> tuple[str, int]:
    """The one line and the exit status for an exception that ended the work on ``name``."""
    where = f"{_display(name)}: " if name is not None else ""
    if isinstance(exc, CliError):
        return str(exc), exc.status
    if isinstance(exc, MemoryError):
        return f"{where}out of memory", EXIT_ERROR
    if isinstance(exc, IsADirectoryError):
        return f"{where}is a directory; skipped", EXIT_WARNING
    if isinstance(exc, OSError):
        return f"{where}{exc.strerror or exc}", EXIT_ERROR
    if isinstance(exc, (TessikError, ValueError)):
        # The file layer's message says what the data is: "not a .tsk file",
        # "a .tsk file made with other assets: ...", "truncated ...".
        return f"{where}{exc}", EXIT_ERROR
    return f"{where}unexpected {type(exc).__name__}: {exc}", EXIT_ERROR


# ---------------------------------------------------------------- options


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
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a whole number (0: all cores), not {text!r}")
    return value or container.default_threads()


_SIZE_UNITS = {"": 1, "k": 2**10, "m": 2**20, "g": 2**30}


def _size(text: str) -> int:
    """A size in bytes: a whole number, optionally followed by K, M or G (KiB, MiB, GiB)."""
    digits = text.strip().lower().removesuffix("ib").removesuffix("b")
    unit = digits[-1:] if digits[-1:] in ("k", "m", "g") else ""
    number = digits[: len(digits) - len(unit)]
    if not number.isdigit() or int(number) == 0:
        raise argparse.ArgumentTypeError(f"must be a size such as 16M or 67108864, not {text!r}")
    return int(number) * _SIZE_UNITS[unit]


class _Parser(argparse.ArgumentParser):
    """argparse, with usage errors raised as UsageError (one line, status 1, as gzip)."""

    def error(self, message):
        raise UsageError(f"{message} (tessik --help lists the options)")


# Short and long options that take a value, for the scan of level flags.
_VALUE_SHORT = frozenset("oT")
_VALUE_LONG = frozenset(("--output", "--threads", "--vocab", "--router", "--method", "--max-block-size"))


def _split_levels(argv: list[str]) -> list[str]:
    """Short-option clusters with their level digits taken out as ``-N``, each level checked.

    argparse would read ``-19`` as ``-1 -9`` (level 9); here it is level 19,
    which is refused. ``-9c`` and ``-c9`` still work as in gzip.
    """
    out: list[str] = []
    args = iter(argv)
    for arg in args:
        if arg == "--":
            out.append(arg)
            out.extend(args)
            break
        if arg.startswith("--"):
            out.append(arg)
            if arg in _VALUE_LONG:  # its value is the next argument, whatever it looks like
                out.extend(value for value in [next(args, None)] if value is not None)
            continue
        if not arg.startswith("-") or arg == "-":
            out.append(arg)
            continue
        rest = arg[1:]
        i = 0
        while i < len(rest):
            char = rest[i]
            if char in "0123456789":
                j = i
                while j < len(rest) and rest[j] in "0123456789":
                    j += 1
                level = int(rest[i:j])
                if level not in LEVELS:
                    raise UsageError(f"-{rest[i:j]}: there is no level {level}; levels go from "
                                     f"{MIN_LEVEL} (fastest) to {MAX_LEVEL} (smallest)")
                out.append(f"-{level}")
                i = j
            elif char in _VALUE_SHORT:
                out.append(f"-{rest[i:]}")
                if i + 1 == len(rest):  # the value is the next argument
                    out.extend(value for value in [next(args, None)] if value is not None)
                break
            else:
                out.append(f"-{char}")
                i += 1
    return out


def _add_talk(p) -> None:
    p.add_argument("--vocab", metavar="FILE", default="",
                   help="word-list file to load instead of the built-in one")
    p.add_argument("--router", metavar="FILE", default="",
                   help="router state file to load instead of the built-in one")
    talk = p.add_mutually_exclusive_group()
    talk.add_argument("-q", "--quiet", action="store_true",
                      help="no progress bar, notices or warnings on stderr")
    talk.add_argument("-v", "--verbose", action="store_true",
                      help="a summary line per file on stderr")
    p.add_argument("-T", "--threads", metavar="N", type=_threads, default=None,
                   help="blocks worked on at once; 0: one per available core "
                        "(default: the cores available)")
    p.add_argument("--max-block-size", metavar="SIZE", type=_size, default=None,
                   help="when reading, refuse blocks larger than SIZE (e.g. 64M; default "
                        f"{container.DEFAULT_MAX_BLOCK_SIZE // 2**20}M): a reader holds a few blocks "
                        "per thread")


def _add_files(p) -> None:
    p.add_argument("files", metavar="FILE", nargs="*",
                   help='files to work on; none or "-": standard input to standard output')


def _add_output(p) -> None:
    p.add_argument("-c", "--stdout", action="store_true",
                   help="write to standard output and keep the input")
    p.add_argument("-o", "--output", metavar="OUT",
                   help='output file (one input only), "-" for standard output')
    p.add_argument("-f", "--force", action="store_true",
                   help="overwrite existing output files; compress files that end in .tsk; "
                        "write compressed data to a terminal")
    keep = p.add_mutually_exclusive_group()
    keep.add_argument("-k", "--keep", action="store_true",
                      help="keep the input file (the default)")
    keep.add_argument("--rm", action="store_true",
                      help="remove the input file once its output file is in place "
                           "(refused with -c or -o -)")


def _add_levels(p) -> None:
    for level in LEVELS:
        p.add_argument(f"-{level}", dest="level", action="store_const", const=level,
                       help=argparse.SUPPRESS)
    p.add_argument("--fast", dest="level", action="store_const", const=MIN_LEVEL,
                   help=f"level {MIN_LEVEL}, the fastest (-{MIN_LEVEL})")
    p.add_argument("--best", dest="level", action="store_const", const=MAX_LEVEL,
                   help=f"level {MAX_LEVEL}, the smallest (-{MAX_LEVEL})")
    p.add_argument("--method", choices=(AUTO_METHOD, *METHODS), default=AUTO_METHOD,
                   help=f"coding method (default: {AUTO_METHOD}, chosen per block from its text); "
                        "classic: the fastest; context: word-context models with built-in "
                        "statistics; mix: bitwise context mixing, smallest on every kind of "
                        "text, slowest; word: the context method's models with exclusion; "
                        "readers take the method from the file")


_LEVEL_NOTE = (f"-{MIN_LEVEL} ... -{MAX_LEVEL}: compression level (default: {DEFAULT_LEVEL}; "
               f"{MIN_LEVEL} is fastest, {MAX_LEVEL} smallest).")
_EXIT_NOTE = "Exit status: 0 success, 1 an error, 2 a warning (a file skipped)."


def _parser(command: str | None) -> argparse.ArgumentParser:
    common = dict(allow_abbrev=False, formatter_class=argparse.RawDescriptionHelpFormatter)
    if command is None:
        p = _Parser(prog="tessik", usage="tessik [OPTIONS] [FILE...]\n"
                                         "       tessik {compress,decompress,test,list,train} ...",
                    description="Lossless compressor for natural-language text. Compresses each\n"
                                f"FILE to FILE{SUFFIX} (the input is kept); compressed data decodes "
                                "only with\nthe vocabulary and router state that made it. The "
                                "subcommands do what\n-z, -d, -t and -l do; train builds a router "
                                "state (tessik train --help).",
                    epilog=f"{_LEVEL_NOTE}\n{_EXIT_NOTE}", **common)
        p.add_argument("--version", action="version", version=f"tessik {_version()}")
        modes = p.add_argument_group("operation (the last one given counts)")
        for flags, mode, text in ((("-z", "--compress"), "compress", "compress (the default)"),
                                  (("-d", "--decompress"), "decompress", "decompress"),
                                  (("-t", "--test"), "test", "check files, write nothing"),
                                  (("-l", "--list"), "list", "show sizes, ratio, blocks and the "
                                                             "asset fingerprint")):
            modes.add_argument(*flags, dest="mode", action="store_const", const=mode, help=text)
        p.set_defaults(mode="compress")
        _add_files(p)
        _add_output(p)
        _add_levels(p)
        _add_talk(p)
        return p
    p = _Parser(prog=f"tessik {command}", **common)
    p.set_defaults(mode=command, stdout=False, output=None, force=False, rm=False,
                   level=None, method=None)
    if command == "train":
        p.description = ("Count expert transitions over a corpus and save them as a router "
                         "state file (use it later with --router).")
        p.add_argument("corpus", metavar="CORPUS", help='corpus text file, "-" for standard input')
        p.add_argument("-o", "--output", metavar="STATE.json", default=DEFAULT_STATE,
                       help=f"router state file to write (default: {DEFAULT_STATE})")
        p.add_argument("-f", "--force", action="store_true",
                       help="overwrite an existing state file")
    else:
        p.description = {"compress": f"Compress each FILE to FILE{SUFFIX} (tessik -z).",
                         "decompress": f"Restore the text of each FILE{SUFFIX} (tessik -d).",
                         "test": "Check .tsk files without writing anything (tessik -t).",
                         "list": "Show sizes, ratio, blocks and asset fingerprint of .tsk "
                                 "files (tessik -l)."}[command]
        _add_files(p)
        if command in ("compress", "decompress"):
            _add_output(p)
        if command == "compress":
            _add_levels(p)
            p.epilog = f"{_LEVEL_NOTE}\n{_EXIT_NOTE}"
        else:
            p.epilog = _EXIT_NOTE
    _add_talk(p)
    return p


def parse_args(argv: list[str], closed: frozenset = frozenset()) -> argparse.Namespace:
    """Options of either form (``tessik [OPTIONS] [FILE...]`` or ``tessik SUBCOMMAND ...``)."""
    command = argv[0] if argv and argv[0] in SUBCOMMANDS else None
    rest = argv[1:] if command else argv
    if command in (None, "compress"):
        rest = _split_levels(rest)
    args = _parser(command).parse_args(rest)
    if command == "train":
        if args.output == "-":
            raise UsageError("train writes a router state file; name it with -o FILE")
        args.files = [args.corpus]
        return args
    if args.threads is None:
        args.threads = container.default_threads()
    files = args.files or ["-"]
    if args.output is not None and len(files) > 1:
        raise UsageError("-o names one output: give one FILE with it, or none")
    if args.rm and args.mode in ("compress", "decompress") and (args.stdout or args.output == "-"):
        raise UsageError("--rm is refused with -c and -o -: tessik removes an input only once "
                         "its output file is in place, never when it went to standard output")
    if not args.files and 0 not in closed and os.isatty(0):
        raise UsageError("no FILE given, and standard input is a terminal "
                         "(tessik --help lists the options)")
    args.files = files
    return args


class _Context:
    """What the work on every file shares: the codec, closed descriptors, rows listed so far."""

    def __init__(self, closed):
        self.closed = closed
        self.codec = None
        self.listed: list = []


# ---------------------------------------------------------------- main


def main(argv: list[str] | None = None) -> int:
    try:
        _signals.install()
        ctx = _Context(_plug_standard_descriptors())
        args = parse_args(sys.argv[1:] if argv is None else list(argv), ctx.closed)
        if args.mode != "list":
            ctx.codec = _load_codec(args)
        status = EXIT_OK
        for name in args.files:
            try:
                status = _worse(status, _HANDLERS[args.mode](args, name, ctx))
            except Exception as exc:  # each file is reported and the next one is tried
                if _signals.signum is not None:  # a cleanup that failed after a signal
                    raise Stopped(_signals.signum) from None
                message, code = _describe(exc, name)
                if code == EXIT_ERROR or not args.quiet:
                    _say(message)
                status = _worse(status, code)
        if args.mode == "list":
            _list_totals(ctx)
        return status
    except SystemExit:  # --help and --version
        _flush_stdout()
        raise
    except (Stopped, KeyboardInterrupt) as exc:
        _atomic.remove_pending()
        return _end_by_signal(getattr(exc, "signum", signal.SIGINT))
    except Exception as exc:
        _atomic.remove_pending()
        if _signals.signum is not None:
            return _end_by_signal(_signals.signum)
        message, code = _describe(exc, None)
        _say(message)
        return code
    finally:
        _atomic.remove_pending()
        # Called as the program, keep the handlers to the end: a Ctrl-C after the
        # work is done must not become a traceback on the way out.
        _signals.finish(restore=argv is not None)


def _flush_stdout() -> None:
    """Flush what argparse printed; a closed pipe then gets nothing more (no message at exit)."""
    try:
        if sys.stdout is not None:
            sys.stdout.flush()
    except OSError:
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)


if __name__ == "__main__":
    sys.exit(main())
