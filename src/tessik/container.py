"""The .tsk container: blocks of engine streams with lengths, checksums and the codec's identity.

``TessikCompressor`` and ``TessikDecompressor`` work like the standard library's
``bz2.BZ2Compressor`` / ``bz2.BZ2Decompressor``: feed them pieces of any size, memory
stays bounded by the block size times the number of threads. Each object holds a
lock, so calls from several threads run one after another and each stays whole.
The byte layout is described in FORMAT.md at the root of the source tree; the
constants and the encode/decode pairs below are its single source in code: every
reader (the decompressor, the file reader, ``scan``) decodes frames through them.

Checksums are xxHash64 (the ``xxhash`` package): the damage a checksum has to catch
here is whole blocks decoded into other text by the wrong assets or a flipped bit
fed through the entropy decoder, not short bursts on a wire, so the 64-bit width
(one undetected change in 2^64) matters more than CRC-32C's burst guarantees; it
also runs at several GB/s, far faster than the engine.
"""

from __future__ import annotations

import operator
import os
import struct
import sys
import threading
from collections import deque
from concurrent.futures import CancelledError, ThreadPoolExecutor
from typing import NamedTuple

import xxhash

from ._choose import choose_method, word_methods
from .constants import AUTO_METHOD, DEFAULT_LEVEL, LEVELS, METHOD_NAMES, METHOD_NUMBERS
from .errors import (AssetMismatchError, CorruptDataError, LimitError, TessikError,
                     TruncatedDataError)

MAGIC = b"\x89TSK"
FORMAT_VERSION = 1

# Block size: measured on 16 MB of English novels from the training corpus
# (bits per byte over the whole text, blocks cut at line ends):
#   1 MiB 2.2441, 2 MiB 2.2286, 4 MiB 2.2219, 8 MiB 2.2162, 16 MiB 2.2109.
# Going from 4 to 8 MiB saves 0.26 % and doubles the ~16x-the-block memory the
# engine holds per thread while compressing, so 4 MiB it is.
DEFAULT_BLOCK_SIZE = 4 * 2**20
# The largest block size the format allows; a header asking for more is damaged.
MAX_BLOCK_SIZE = 64 * 2**20
MIN_BLOCK_SIZE = 1024
# The largest block a reader decodes unless told otherwise (``max_block_size=``):
# four times the default block, so files written with blocks of up to 16 MiB read
# as they are, while a reader's memory stays bounded (bench/reader_memory.py
# measures it per block size and thread).
DEFAULT_MAX_BLOCK_SIZE = 16 * 2**20
# The largest file that is tried as a bare engine stream (what tessik 0.1.0 wrote
# into .tsk files) when it does not start with the magic bytes: such a stream is
# decoded whole, so a non-container file must not be read without bound.
MAX_BARE_STREAM = 16 * 2**20
# A bare stream is recognised by this many bytes at its start.
BARE_STREAM_PROBE = 64


# The engine's worst case measured on random bytes is about 1.19x plus a few
# bytes; a block frame claiming more than this is damaged.
def max_compressed_length(original_length: int) -> int:
    return 4 * original_length + 1024


KNOWN_METHODS = tuple(METHOD_NAMES)
METHOD_BARE_STREAM = METHOD_NUMBERS["classic"]  # the classic method's bare stream
METHOD_CONTEXT = METHOD_NUMBERS["context"]  # the context method's bare stream

TAG_BLOCK = 0x42  # "B"
TAG_END = 0x45  # "E"

# Stream header: magic, version, flags, codec fingerprint, block size, check.
_HEADER = struct.Struct("<4sBB8sI")
HEADER_SIZE = _HEADER.size + 4
# Block frame: tag, method, original length, compressed length, xxh64 of the
# original bytes, check; then the compressed bytes.
_BLOCK = struct.Struct("<BBII8s")
BLOCK_FRAME_SIZE = _BLOCK.size + 4
# End frame: tag, block count, total original length, xxh64 of all block checksums, check.
_END = struct.Struct("<BQQ8s")
END_FRAME_SIZE = _END.size + 4


def _check(fields: bytes) -> bytes:
    """The 4-byte check that closes every header and frame (first bytes of xxh64)."""
    return xxhash.xxh64_digest(fields)[:4]


# ---------------------------------------------------------------- threads


def _in_dask_task() -> bool:
    """Is this call running inside a Dask worker's task? (Only if distributed is loaded.)"""
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return False
    try:
        distributed.get_worker()
    except (ValueError, AttributeError):
        return False
    return True


def default_threads() -> int:
    """The threads used when none are given: the cores this process may run on.

    Inside a Dask worker's task it is 1: the worker already runs one task per core,
    so more threads per task would only compete with the other tasks.
    """
    if _in_dask_task():
        return 1
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class _Done:
    """A deferred job with the interface of a Future (runs on the caller's thread)."""

    __slots__ = ("_func", "_args")

    def __init__(self, func, *args):
        self._func = func
        self._args = args

    def result(self):
        return self._func(*self._args)

    def done(self) -> bool:
        return True

    def cancel(self) -> bool:
        return True


class Workers:
    """The threads that code blocks: none with one thread (jobs run when their result
    is asked for), else a pool started on the first job. ``close`` stops it."""

    def __init__(self, threads: int):
        self.threads = threads
        self._pool = None

    def submit(self, func, *args):
        if self.threads == 1:
            return _Done(func, *args)
        if self._pool is None:
            self._pool = ThreadPoolExecutor(self.threads, thread_name_prefix="tessik")
        return self._pool.submit(func, *args)

    def close(self) -> None:
        """Stop the threads; jobs not yet started are dropped."""
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None


def result_of(job):
    """A job's result; a cancelled job (its reader was closed meanwhile) is our error."""
    try:
        return job.result()
    except CancelledError:
        raise TessikError("the reader or writer was closed while a block was being coded") from None


# Blocks at least this large hand the memory the engine freed back to the system.
TRIM_MIN_BLOCK = 1 << 20


def _load_malloc_trim():
    try:
        import ctypes

        return ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc
        return None


_malloc_trim = _load_malloc_trim()


def release_freed_memory(block_length: int) -> None:
    """Return memory freed by the engine to the system after a large block (glibc only).

    glibc keeps what a thread frees in that thread's arena; with the engine's
    ~16x-the-block peaks on two pool threads, the retained memory made the peak
    grow with the number of blocks (measured with 4 MiB blocks and 2 threads:
    peak RSS 241 MB for 30 MB of text, 297 MB for the same text 10 times; with
    this call 238 and 244 MB).
    """
    if _malloc_trim is not None and block_length >= TRIM_MIN_BLOCK:
        _malloc_trim(0)


class Trimmer:
    """Calls release_freed_memory for a reader once every ``threads`` blocks it has returned.

    With several threads, blocks are made on pool threads and freed on the reader's,
    into those threads' arenas, so the reader hands the memory back; once per block
    made trimming the reading thread's largest cost. Measured reading 100 MB (24
    blocks of 4 MiB) with 8 threads: after every block 48 ms of that thread's CPU
    time, 0.37 s wall, peak 145 MB; once every 8 blocks 27 ms, 0.20 s, 150 MB.
    (Trimming on the pool threads as well cost 10-15 % of the decoding time and
    saved no memory.) One thread frees where it allocates: no trimming.
    """

    def __init__(self, threads: int):
        self._every = threads
        self._count = 0

    def block_done(self, length: int) -> None:
        if self._every > 1 and length:
            self._count += 1
            if self._count % self._every == 0:
                release_freed_memory(length)


# ---------------------------------------------------------------- arguments


def _method_of(codec) -> int:
    """The method byte of a codec's streams (objects without a method are classic)."""
    return METHOD_NUMBERS[getattr(codec, "method", "classic")]


def resolve_codec(codec, method=None, *, auto: bool = False):
    """The codec to use (the default one for None), checked to be a codec, with ``method``.

    With ``auto`` true, ``method`` may also be "auto": the codec is then returned
    as it is, and the caller picks a method per block (``method_choices``).
    """
    if codec is None:
        import tessik

        codec = tessik.default_codec()
    elif not all(hasattr(codec, name) for name in ("fingerprint", "compress", "decompress_bytes")):
        raise TypeError(f"codec must be a tessik.Codec or None, not {type(codec).__name__}")
    if method is not None:
        if not isinstance(method, str):
            raise TypeError(f"method must be a str or None, not {type(method).__name__}")
        if auto and method == AUTO_METHOD:
            return codec
        if method not in METHOD_NUMBERS:
            names = ", ".join((*METHOD_NUMBERS, AUTO_METHOD) if auto else METHOD_NUMBERS)
            raise ValueError(f"method must be one of {names}, not {method!r}")
        codec = codec.with_method(method)
    return codec


_derived_codecs: dict = {}
_derived_lock = threading.Lock()


def derived_codec(codec, method: str):
    """``codec.with_method(method)``, made once per codec and method (None if it cannot be)."""
    if _method_of(codec) == METHOD_NUMBERS[method]:
        return codec
    key = (codec.fingerprint, _method_of(codec), method)
    with _derived_lock:
        if key not in _derived_codecs:
            try:
                _derived_codecs[key] = codec.with_method(method) if hasattr(codec, "with_method") else None
            except ValueError:  # e.g. the context method's tables fit the built-in word list only
                _derived_codecs[key] = None
        return _derived_codecs[key]


def method_choices(codec, level: int = DEFAULT_LEVEL) -> dict:
    """The codecs a block may be coded with when the container chooses at ``level``: mix and
    the first of ``word_methods(level)`` that ``codec``'s word list and router can code.

    Only those are made: a word method codec takes tens of milliseconds to set up."""
    choices = {"mix": derived_codec(codec, "mix")}
    for name in word_methods(level):
        choices[name] = derived_codec(codec, name)
        if choices[name] is not None:
            break
    return {name: c for name, c in choices.items() if c is not None}


def _int_option(name: str, value, low: int, high: int | None = None) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int or None, not {type(value).__name__}")
    if value < low or (high is not None and value > high):
        bounds = f"from {low} to {high}" if high is not None else f"at least {low}"
        raise ValueError(f"{name} must be {bounds}, not {value}")
    return value


def resolve_threads(threads) -> int:
    return default_threads() if threads is None else _int_option("threads", threads, 1)


def validate_level(level) -> None:
    if level is not None:
        _int_option("level", level, LEVELS[0], LEVELS[-1])


def resolve_max_block_size(max_block_size) -> int:
    if max_block_size is None:
        return DEFAULT_MAX_BLOCK_SIZE
    return _int_option("max_block_size", max_block_size, MIN_BLOCK_SIZE)


def byte_view(data) -> memoryview:
    """``data`` (any contiguous bytes-like object) as a flat view of bytes.

    Taken before a call changes any state, so that a wrong argument (a str, a
    strided view) raises TypeError and leaves the object usable, as bz2's do.
    """
    return memoryview(data).cast("B")


def validate_max_length(max_length) -> int:
    """``max_length`` as an int; negative means no limit."""
    max_length = operator.index(max_length)
    if max_length > sys.maxsize:
        raise ValueError(f"max_length must be at most {sys.maxsize}, not {max_length}")
    return max_length


def fingerprint_bytes(fingerprint: str) -> bytes:
    try:
        raw = bytes.fromhex(fingerprint)
    except (TypeError, ValueError):
        raw = b""
    if len(raw) != 8:
        raise ValueError(f"codec fingerprint must be 16 hex digits, not {fingerprint!r}")
    return raw


# ---------------------------------------------------------------- frames
#
# Each part of a stream has an encode and a decode function side by side. The
# decoders check everything a frame says on its own (check bytes, bounds, known
# values) and raise our errors naming the byte offset ``where`` of the frame.


class Header(NamedTuple):
    fingerprint: bytes
    block_size: int


class BlockFrame(NamedTuple):
    method: int
    original: int
    compressed: int
    digest: bytes


class EndMark(NamedTuple):
    blocks: int
    total: int
    digests: bytes


def _damaged(where: int, message: str) -> CorruptDataError:
    return CorruptDataError(f"damaged .tsk data at byte {where}: {message}")


def check_magic(prefix: bytes, where: int = 0) -> None:
    """Refuse data whose first bytes (any number of them) cannot start a stream."""
    prefix = bytes(prefix[: len(MAGIC)])
    if prefix != MAGIC[: len(prefix)]:
        if where:
            raise _damaged(where, "unexpected data after the end mark (only another stream may follow)")
        raise CorruptDataError(f"not a .tsk file: it does not start with the magic bytes {MAGIC.hex(' ')}")


def encode_header(fingerprint: str, block_size: int) -> bytes:
    fields = _HEADER.pack(MAGIC, FORMAT_VERSION, 0, fingerprint_bytes(fingerprint), block_size)
    return fields + _check(fields)


def decode_header(raw: bytes, where: int = 0, max_block_size: int | None = None) -> Header:
    """The stream header in ``raw`` (HEADER_SIZE bytes); ``max_block_size`` is the reader's limit."""
    check_magic(raw, where)
    fields = bytes(raw[: _HEADER.size])
    if raw[_HEADER.size: HEADER_SIZE] != _check(fields):
        raise _damaged(where, "the stream header fails its check")
    _, version, flags, fingerprint, block_size = _HEADER.unpack(fields)
    if version != FORMAT_VERSION:
        raise CorruptDataError(f".tsk format version {version} is not supported "
                               f"(this tessik reads version {FORMAT_VERSION})")
    if flags:
        raise CorruptDataError(f".tsk stream uses flags 0x{flags:02x} that this tessik does not know")
    if not MIN_BLOCK_SIZE <= block_size <= MAX_BLOCK_SIZE:
        raise _damaged(where, f"block size {block_size} is outside {MIN_BLOCK_SIZE}..{MAX_BLOCK_SIZE}")
    if max_block_size is not None and block_size > max_block_size:
        raise LimitError(f"the stream at byte {where} has blocks of up to {block_size} bytes, more than "
                         f"max_block_size={max_block_size}; pass a larger max_block_size to read it "
                         f"(a reader holds a few times the block size per thread)")
    return Header(fingerprint, block_size)


def encode_block_frame(method: int, original: int, compressed: int, digest: bytes) -> bytes:
    fields = _BLOCK.pack(TAG_BLOCK, method, original, compressed, digest)
    return fields + _check(fields)


def decode_block_frame(raw: bytes, block_size: int, where: int, index: int) -> BlockFrame:
    """A block frame (BLOCK_FRAME_SIZE bytes, payload not included) of a stream of ``block_size``."""
    fields = bytes(raw[: _BLOCK.size])
    if raw[_BLOCK.size: BLOCK_FRAME_SIZE] != _check(fields):
        raise _damaged(where, f"block {index} header fails its check")
    _, method, original, compressed, digest = _BLOCK.unpack(fields)
    if method not in KNOWN_METHODS:
        raise CorruptDataError(f"block {index} is coded with method {method}, which this tessik does "
                               f"not know (it knows method {', '.join(map(str, KNOWN_METHODS))})")
    if not 1 <= original <= block_size:
        raise _damaged(where, f"block {index} claims {original} bytes, the stream's blocks hold "
                              f"1 to {block_size}")
    if compressed > max_compressed_length(original):
        raise _damaged(where, f"block {index} claims {compressed} compressed bytes for {original}")
    return BlockFrame(method, original, compressed, digest)


def encode_end_mark(blocks: int, total: int, digests: bytes) -> bytes:
    fields = _END.pack(TAG_END, blocks, total, digests)
    return fields + _check(fields)


def decode_end_mark(raw: bytes, where: int) -> EndMark:
    fields = bytes(raw[: _END.size])
    if raw[_END.size: END_FRAME_SIZE] != _check(fields):
        raise _damaged(where, "the end mark fails its check")
    _, blocks, total, digests = _END.unpack(fields)
    return EndMark(blocks, total, digests)


def frame_size(tag: int, where: int) -> int:
    """The size of the frame that starts with ``tag`` (the payload of a block not included)."""
    if tag == TAG_BLOCK:
        return BLOCK_FRAME_SIZE
    if tag == TAG_END:
        return END_FRAME_SIZE
    raise _damaged(where, f"expected a block or the end mark, found byte 0x{tag:02x}")


class StreamCheck:
    """One stream's frames as a reader meets them: the header, then blocks counted and
    digested so that the end mark can be checked against them."""

    def __init__(self, header: Header):
        self.header = header
        self.blocks = 0
        self.total = 0
        self._digests = xxhash.xxh64()

    def frame(self, raw: bytes, where: int) -> BlockFrame:
        """The next block's frame, decoded; ``add`` counts it once its payload is there."""
        return decode_block_frame(raw, self.header.block_size, where, self.blocks)

    def add(self, frame: BlockFrame) -> None:
        self.blocks += 1
        self.total += frame.original
        self._digests.update(frame.digest)

    def end(self, raw: bytes, where: int) -> EndMark:
        mark = decode_end_mark(raw, where)
        if (mark.blocks, mark.total) != (self.blocks, self.total):
            raise _damaged(where, f"the end mark counts {mark.blocks} blocks of {mark.total} bytes, "
                                  f"the stream holds {self.blocks} blocks of {self.total} bytes "
                                  f"(blocks lost or added)")
        if mark.digests != self._digests.digest():
            raise _damaged(where, "blocks are out of order or replaced (the end mark's checksum of "
                                  "block checksums differs)")
        return mark


class Assets:
    """The codec of every method a stream may use: the given one for its own method and,
    made when needed, the same word list and router with another method."""

    def __init__(self, codec):
        self.codec = codec
        self._codecs = {_method_of(codec): codec}

    def _for_method(self, method: int):
        codec = self._codecs.get(method)
        if codec is None and hasattr(self.codec, "with_method"):
            codec = self._codecs[method] = self.codec.with_method(METHOD_NAMES[method])
        return codec

    def stream_codec(self, header: Header):
        """The codec whose fingerprint the header names, or AssetMismatchError."""
        for method in KNOWN_METHODS:
            codec = self._for_method(method)
            if codec is not None and header.fingerprint == fingerprint_bytes(codec.fingerprint):
                return codec
        raise AssetMismatchError(
            f"a .tsk file made with other assets: needs fingerprint {header.fingerprint.hex()}, the "
            f"codec in use has {self.codec.fingerprint}; load the word list and router state it "
            f"was made with")

    def block_codec(self, frame: BlockFrame, stream_codec, where: int, index: int):
        """The codec of a block: the stream's, or the same word list and router with the
        block's method (a stream whose methods the container chose holds several)."""
        codec = derived_codec(stream_codec, METHOD_NAMES[frame.method])
        if codec is None:
            raise _damaged(where, f"block {index} is coded with method {frame.method} "
                                  f"({METHOD_NAMES[frame.method]}), which the assets the stream header "
                                  f"names cannot code")
        return codec


def decode_block(codec, payload, frame: BlockFrame, index: int, where: int) -> bytes:
    """Decode one block (runs on a pool thread) and check it against its checksum."""
    try:
        text = codec.decompress_bytes(payload, frame.original)
    except MemoryError:
        raise
    except Exception as exc:  # the engine's own complaint about a damaged stream
        raise CorruptDataError(f"damaged .tsk data in block {index} (frame at byte {where}): {exc}") from None
    if len(text) != frame.original or xxhash.xxh64_digest(text) != frame.digest:
        raise CorruptDataError(f"damaged .tsk data in block {index} (frame at byte {where}): "
                               f"the decoded bytes do not match the block's checksum")
    return text


# ---------------------------------------------------------------- compressing


def cut_point(data, block_size: int) -> int:
    """Where to end a block that starts at data[0] (len(data) > block_size).

    The last line end in the block's second half, else the last space there, else
    the block size moved back to the start of a UTF-8 character: the engine codes
    words, so a cut inside a word or character costs ratio on both sides.
    """
    half = block_size // 2
    view = bytes(data[half:block_size])
    for sep in (b"\n", b" "):
        at = view.rfind(sep)
        if at >= 0:
            return half + at + 1
    end = block_size
    while end > block_size - 3 and (data[end] & 0xC0) == 0x80:
        end -= 1
    return end


def _encode_block(codec, level, data, index: int, choices=None):
    """Compress one block (runs on a pool thread) and return its whole frame.

    With ``choices`` (method name -> codec), the block is coded with the one
    ``choose_method`` picks for it, recorded in the frame's method byte.
    """
    if choices:
        codec = choices[choose_method(data, choices, DEFAULT_LEVEL if level is None else level)]
    try:
        # The context method has no levels, and its codecs refuse one.
        has_levels = _method_of(codec) == METHOD_NUMBERS["classic"]
        payload = codec.compress(data, level) if level is not None and has_levels else codec.compress(data)
    finally:
        release_freed_memory(len(data))
    if len(payload) > max_compressed_length(len(data)):
        raise TessikError(f"block {index}: the codec returned {len(payload)} bytes for "
                          f"{len(data)}, more than the container allows")
    digest = xxhash.xxh64_digest(data)
    return encode_block_frame(_method_of(codec), len(data), len(payload), digest) + payload, digest


# What may escape the file and (de)compressor objects as it is; anything else met
# on the way (an engine's RuntimeError, say) is turned into a TessikError.
_ESCAPES = (TessikError, OSError, TypeError, MemoryError)


def _sticky(exc: BaseException) -> BaseException:
    """The error every later call of a failed object raises."""
    if isinstance(exc, TessikError):
        return exc
    error = TessikError(f"an earlier call failed with {type(exc).__name__}: {exc}; the stream cannot go on")
    error.__cause__ = exc
    return error


def escapes(exc: BaseException) -> bool:
    """May ``exc`` leave a file or (de)compressor object as it is (else our error replaces it)?"""
    return isinstance(exc, _ESCAPES) or not isinstance(exc, Exception)


def run_failing_for_good(owner, step, *args):
    """``step(*args)`` for a file or (de)compressor object ``owner`` (its ``_workers``
    and ``_error``): once a step fails, the object's pool is closed and every later
    call raises the same error, as lzma's objects do."""
    if owner._error is not None:
        raise owner._error
    try:
        return step(*args)
    except BaseException as exc:
        owner._workers.close()
        owner._error = _sticky(exc)
        if not escapes(exc):
            raise owner._error from exc
        raise


def _refuse_pickling(self):
    # As the standard library's compressor objects do: their state (a pool,
    # buffered input, a running checksum) is nothing to copy.
    raise TypeError(f"cannot pickle {type(self).__name__!r} object")


class TessikCompressor:
    """Incremental compressor: ``compress(data)`` returns what is ready, ``flush()`` the rest.

    Input is cut into blocks of ``block_size`` bytes (at a line end or space where
    possible); up to ``threads`` blocks (default: ``default_threads()``) are
    compressed at once. ``method`` ("classic", "context" or "mix") overrides the codec's
    own coding method; "auto", the default when neither ``method`` nor ``codec`` is
    given, picks for each block the method that suits its text (prose: the context
    method, or classic at levels 1 and 2; other scripts, logs, tables, code: mix when
    it is clearly smaller; a higher level takes mix for smaller gains). Calls from several threads run one at
    a time, each whole.
    """

    __reduce__ = _refuse_pickling

    def __init__(self, level=None, codec=None, *, method=None, threads=None, block_size=DEFAULT_BLOCK_SIZE):
        validate_level(level)
        _int_option("block_size", block_size, MIN_BLOCK_SIZE, MAX_BLOCK_SIZE)
        if method is None and codec is None:
            method = AUTO_METHOD
        self._codec = resolve_codec(codec, method, auto=True)
        self._level = DEFAULT_LEVEL if level is None else level
        self._choices = None
        if method == AUTO_METHOD:
            self._choices = method_choices(self._codec, self._level)
        self._workers = Workers(resolve_threads(threads))
        self._block_size = block_size
        self._lock = threading.Lock()
        self._pending = bytearray()
        self._jobs: deque = deque()
        self._header = encode_header(self._codec.fingerprint, block_size)
        self._blocks = 0
        self._total = 0
        self._digests = xxhash.xxh64()
        self._finished = False
        self._error = None

    @property
    def _threads(self) -> int:
        return self._workers.threads

    def _submit(self, block) -> None:
        index = self._blocks
        self._blocks += 1
        self._total += len(block)
        self._jobs.append(self._workers.submit(_encode_block, self._codec, self._level, block, index,
                                               self._choices))

    def _collect(self, out: list, keep: int) -> None:
        """Move finished frames to ``out`` in order, waiting until at most ``keep`` jobs are left."""
        while self._jobs and (len(self._jobs) > keep or self._jobs[0].done()):
            frame, digest = result_of(self._jobs.popleft())
            self._digests.update(digest)
            out.append(frame)

    def _take(self, out: list, data) -> None:
        """Cut complete blocks off the input and start them; keep the rest for later."""
        view = data
        size = self._block_size
        while True:
            if self._pending:
                # One byte past a full block is needed to know whether to cut.
                need = size + 1 - len(self._pending)
                if need > 0:
                    self._pending += view[:need]
                    view = view[need:]
                if len(self._pending) <= size:
                    return
                end = cut_point(self._pending, size)
                block = bytes(self._pending[:end])
                del self._pending[:end]
            elif view.nbytes > size:
                end = cut_point(view, size)
                block = bytes(view[:end])
                view = view[end:]
            else:
                self._pending += view
                return
            self._collect(out, self._threads - 1)
            self._submit(block)

    def _run(self, step):
        """Run ``step`` (the lock held): a failure is kept and raised again by every later call."""
        return run_failing_for_good(self, step)

    def compress(self, data) -> bytes:
        data = byte_view(data)

        def step():
            out = []
            if self._header:
                out.append(self._header)
                self._header = b""
            self._take(out, data)
            self._collect(out, self._threads)
            return b"".join(out)

        with self._lock:
            if self._finished:
                raise ValueError("compressor has been flushed")
            return self._run(step)

    def flush(self) -> bytes:
        """Compress what is left, end the stream and return the last bytes."""
        def step():
            self._finished = True
            out = [self._header] if self._header else []
            self._header = b""
            try:
                while self._pending:
                    end = len(self._pending)
                    if end > self._block_size:
                        end = cut_point(self._pending, self._block_size)
                    block = bytes(self._pending[:end])
                    del self._pending[:end]
                    self._collect(out, self._threads - 1)
                    self._submit(block)
                self._collect(out, 0)
            finally:
                self._workers.close()
            out.append(encode_end_mark(self._blocks, self._total, self._digests.digest()))
            return b"".join(out)

        with self._lock:
            if self._finished:
                raise ValueError("repeated call to flush()")
            return self._run(step)

    def close(self) -> None:
        """Stop the worker threads (blocks still in flight are dropped)."""
        with self._lock:
            self._workers.close()


class TessikDecompressor:
    """Incremental decompressor for one container stream.

    ``decompress(data, max_length=-1)`` returns up to ``max_length`` bytes (all
    that is ready when negative); ``eof`` turns true once the end mark has been
    read and every block checked and returned; bytes after the end mark are in
    ``unused_data``. Damaged data raises ``CorruptDataError``, data of other
    assets ``AssetMismatchError``, a block size above ``max_block_size``
    ``LimitError``; once a call has failed, every later call raises the same
    error. ``threads`` blocks (default: ``default_threads()``) are decoded at once.
    """

    __reduce__ = _refuse_pickling

    def __init__(self, codec=None, *, threads=None, max_block_size=None):
        self._assets = Assets(resolve_codec(codec))
        self._workers = Workers(resolve_threads(threads))
        self._max_block_size = resolve_max_block_size(max_block_size)
        # Blocks are returned in order: one block queued beyond the workers keeps a
        # worker busy while the reader waits for an earlier, slower block.
        self._ahead = self._workers.threads + 1 if self._workers.threads > 1 else 1
        self._lock = threading.Lock()
        self._trimmer = Trimmer(self._workers.threads)
        self._stream: StreamCheck | None = None
        self._stream_codec = None
        self._inbuf = bytearray()
        self._jobs: deque = deque()
        self._out = b""
        self._out_pos = 0
        self._offset = 0  # position of _inbuf[0] in the stream
        self._end_read = False
        self._error = None
        self.eof = False
        self.unused_data = b""
        self.needs_input = True

    def _parse(self) -> None:
        """Turn complete frames at the front of the input into jobs, at most ``threads + 1`` ahead."""
        buf = self._inbuf
        pos = 0
        if self._stream is None:
            check_magic(buf)
            if len(buf) < HEADER_SIZE:
                return
            header = decode_header(buf[:HEADER_SIZE], 0, self._max_block_size)
            self._stream_codec = self._assets.stream_codec(header)
            self._stream = StreamCheck(header)
            pos = HEADER_SIZE
        stream = self._stream
        while not self._end_read and len(self._jobs) < self._ahead and pos < len(buf):
            where = self._offset + pos
            size = frame_size(buf[pos], where)
            if len(buf) - pos < size:
                break
            if size == END_FRAME_SIZE:
                stream.end(buf[pos: pos + size], where)
                self._end_read = True
                pos += size
                break
            index = stream.blocks
            frame = stream.frame(buf[pos: pos + size], where)
            codec = self._assets.block_codec(frame, self._stream_codec, where, index)
            end = pos + size + frame.compressed
            if len(buf) < end:
                break
            stream.add(frame)
            payload = bytes(buf[pos + size: end])
            self._jobs.append(self._workers.submit(decode_block, codec, payload, frame, index, where))
            pos = end
        if pos:
            del buf[:pos]
            self._offset += pos

    def decompress(self, data, max_length=-1) -> bytes:
        max_length = validate_max_length(max_length)
        data = byte_view(data)
        with self._lock:
            if self._error is not None:
                raise self._error
            if self.eof:
                raise EOFError("end of stream already reached")
            return run_failing_for_good(self, self._decompress, data, max_length)

    def _decompress(self, data, room: int) -> bytes:
        if data:
            self._inbuf += data
        out = []
        if room == 0:
            # No output asked for, but the frames are read, so that needs_input
            # says whether the input held so far can give more (as bz2's does).
            self._parse()
        while room != 0:
            self._parse()
            left = len(self._out) - self._out_pos
            if left:
                take = left if room < 0 else min(left, room)
                out.append(self._out[self._out_pos: self._out_pos + take])
                self._out_pos += take
                if room > 0:
                    room -= take
                continue
            if not self._jobs:
                break
            finished = len(self._out)
            self._out = b""
            self._trimmer.block_done(finished)
            self._out = result_of(self._jobs.popleft())
            self._out_pos = 0
        drained = not self._jobs and self._out_pos == len(self._out)
        if self._end_read and drained:
            self.eof = True
            self.unused_data = bytes(self._inbuf)
            self._inbuf = bytearray()
            self._workers.close()
        self.needs_input = not self.eof and drained
        return b"".join(out)

    def close(self) -> None:
        """Stop the worker threads; the decompressor cannot be used afterwards."""
        with self._lock:
            self._workers.close()
            if not self.eof and self._error is None:
                self._error = TessikError("the decompressor has been closed")


# ---------------------------------------------------------------- walking a file


class BlockInfo(NamedTuple):
    method: int
    compressed: int
    original: int
    checksum: str


class StreamInfo(NamedTuple):
    fingerprint: str
    block_size: int
    blocks: list
    original: int


def read_exact(fp, n: int) -> bytes:
    """``n`` bytes from ``fp``, fewer only at its end (reads may return short)."""
    data = fp.read(n)
    if data is None:
        data = b""
    while len(data) < n:
        more = fp.read(n - len(data))
        if not more:
            break
        data += more
    return data


class Located(NamedTuple):
    """A block met by a FrameWalker: its frame, where it is and which codec decodes it."""

    index: int  # among all blocks of the file, streams one after another
    start: int  # offset of its first original byte in the file's content
    frame: BlockFrame
    where: int  # byte offset of its frame in the file
    codec: object


class FrameWalker:
    """Walks the frames of a .tsk file, stream after stream, checking each as it goes.

    ``next_block()`` returns the next block's ``Located`` (or None after the last
    stream's end mark, at the end of the file), leaving the file at its payload:
    read it with ``payload()`` or step over it with ``skip()`` (a seek when the
    file can seek: walking a file this way reads only its frames). ``assets``
    None checks no fingerprints (for listing a file).
    """

    def __init__(self, fp, assets: Assets | None, max_block_size: int | None):
        self._fp = fp
        self._assets = assets
        self._max_block_size = max_block_size
        self._seekable = fp.seekable() if hasattr(fp, "seekable") else False
        self._start = fp.tell() if self._seekable else 0
        self.where = 0  # file offset of the next unread byte, from where walking began
        self.blocks = 0
        self.content = 0  # original bytes of the blocks walked so far
        self.streams: list[StreamInfo] = []
        self._stream: StreamCheck | None = None
        self._stream_codec = None
        self._pending = 0  # payload bytes still ahead of the file position

    def _read(self, n: int, what: str) -> bytes:
        data = read_exact(self._fp, n)
        if len(data) < n:
            raise TruncatedDataError(f"truncated .tsk data: the file ends inside {what} "
                                     f"(at byte {self.where + len(data)})")
        self.where += n
        return data

    def _start_stream(self) -> bool:
        head = read_exact(self._fp, HEADER_SIZE)
        if not head:
            if not self.streams:
                raise TruncatedDataError("truncated .tsk data: the file is empty (a .tsk file holds at "
                                         "least a stream header and an end mark)")
            return False
        check_magic(head, self.where)
        if len(head) < HEADER_SIZE:
            raise TruncatedDataError(f"truncated .tsk data: the file ends inside a stream header "
                                     f"(at byte {self.where + len(head)})")
        header = decode_header(head, self.where, self._max_block_size)
        self._stream_codec = self._assets.stream_codec(header) if self._assets else None
        self._stream = StreamCheck(header)
        self.streams.append(StreamInfo(header.fingerprint.hex(), header.block_size, [], 0))
        self.where += HEADER_SIZE
        return True

    def next_block(self) -> Located | None:
        self.skip()
        while True:
            if self._stream is None and not self._start_stream():
                return None
            where = self.where
            tag = self._read(1, "a stream, before its end mark")
            size = frame_size(tag[0], where)
            raw = tag + self._read(size - 1, "a block header" if size == BLOCK_FRAME_SIZE else "the end mark")
            stream = self._stream
            if size == END_FRAME_SIZE:
                stream.end(raw, where)
                info = self.streams[-1]
                self.streams[-1] = info._replace(original=stream.total)
                self._stream = None
                continue
            index = stream.blocks
            frame = stream.frame(raw, where)
            stream.add(frame)
            codec = (self._assets.block_codec(frame, self._stream_codec, where, index)
                     if self._assets else None)
            self.streams[-1].blocks.append(
                BlockInfo(frame.method, frame.compressed, frame.original, frame.digest.hex()))
            located = Located(self.blocks, self.content, frame, where, codec)
            self.blocks += 1
            self.content += frame.original
            self._pending = frame.compressed
            return located

    def payload(self) -> bytes:
        """The payload of the block ``next_block`` just returned."""
        n, self._pending = self._pending, 0
        return self._read(n, "a block")

    def payload_of(self, located: Located) -> bytes:
        """The payload of any block walked so far (an earlier one than the last needs seeking)."""
        if self._pending and located.index == self.blocks - 1:
            return self.payload()
        here = self._fp.tell()
        self._fp.seek(self._start + located.where + BLOCK_FRAME_SIZE)
        try:
            data = read_exact(self._fp, located.frame.compressed)
        finally:
            self._fp.seek(here)
        if len(data) < located.frame.compressed:
            raise TruncatedDataError(f"truncated .tsk data: the file ends inside block {located.index}")
        return data

    def skip(self) -> None:
        """Step over the payload of the block ``next_block`` just returned, if not read."""
        n, self._pending = self._pending, 0
        if not n:
            return
        if self._seekable:
            here = self._fp.tell()
            end = self._fp.seek(0, os.SEEK_END)
            if end - here < n:
                raise TruncatedDataError(f"truncated .tsk data: the file ends inside a block "
                                         f"(at byte {self.where + end - here})")
            self._fp.seek(here + n)
            self.where += n
            return
        while n:
            chunk = self._read(min(n, 1 << 20), "a block")
            n -= len(chunk)


def scan(fp) -> list:
    """Walk the streams of a container file without decoding them (for ``tessik list``).

    Checks every header and frame through the same decoders as the readers, and
    the end marks, so a damaged or cut file is refused; block contents are skipped
    (their checksums are checked on decoding). No fingerprint or memory limit is
    applied: nothing is decoded.
    """
    walker = FrameWalker(fp, None, None)
    while walker.next_block() is not None:
        pass
    return walker.streams


# ---------------------------------------------------------------- one-shot functions


def compress_tsk(data, level=None, codec=None, *, method=None, threads=None) -> bytes:
    """Compress ``data`` (bytes-like) into one .tsk stream: header, blocks, end mark."""
    comp = TessikCompressor(level, codec, method=method, threads=threads)
    return comp.compress(data) + comp.flush()


def decompress_tsk(data, codec=None, *, threads=None, max_block_size=None) -> bytes:
    """The content of every .tsk stream in ``data`` (streams written one after another).

    ``b""`` gives ``b""``; a stream cut short raises ``TruncatedDataError``, bytes
    after the last end mark that do not start another stream ``CorruptDataError``.
    """
    codec = resolve_codec(codec)
    threads = resolve_threads(threads)
    parts = []
    offset = 0
    while data:
        decomp = TessikDecompressor(codec, threads=threads, max_block_size=max_block_size)
        try:
            parts.append(decomp.decompress(data))
        except CorruptDataError as exc:
            if offset and str(exc).startswith("not a .tsk file"):
                raise _damaged(offset, "unexpected data after the end mark (only another stream "
                                       "may follow)") from None
            raise
        if not decomp.eof:
            raise TruncatedDataError("truncated .tsk data: it ends before the end mark")
        offset += len(data) - len(decomp.unused_data)
        data = decomp.unused_data
    return b"".join(parts)


# The names these functions had first.
compress = compress_tsk
decompress = decompress_tsk


def _read_varint(data: bytes, pos: int):
    value = shift = 0
    while pos < len(data) and shift < 70:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, pos
        shift += 7
    return None, pos


def looks_like_bare_stream(head: bytes) -> bool:
    """Could ``head`` start a bare stream of tessik 0.1.0?

    Such a stream starts with its token count and the length of the text's
    leading whitespace (varints), then that whitespace, then the coder's state
    size (1 to 8). Other data (gzip, text, zeros) fails this in its first bytes.
    """
    count, pos = _read_varint(head, 0)
    if count is None or count > 2**31 - 1:
        return False
    lead, pos = _read_varint(head, pos)
    if lead is None or (count == 0 and lead == 0):
        return False
    shown = head[pos: pos + lead]
    if shown.strip(b" \t\n\v\f\r"):
        return False
    after = pos + lead
    return count == 0 or after >= len(head) or 1 <= head[after] <= 8


def decompress_bare_file(fp, codec=None, limit: int = MAX_BARE_STREAM) -> bytes:
    """Decode a file that holds a bare engine stream (what tessik 0.1.0 wrote), if small.

    Such a stream must be decoded whole, so a file larger than ``limit`` bytes is
    refused after reading only ``limit + 1`` bytes of it.
    """
    codec = resolve_codec(codec)
    head = read_exact(fp, BARE_STREAM_PROBE)
    if not head:
        raise TruncatedDataError("truncated .tsk data: the file is empty (a .tsk file holds at least "
                                 "a stream header and an end mark)")
    if not looks_like_bare_stream(head):
        raise CorruptDataError("not a .tsk file (no magic bytes, and no tessik 0.1.0 bare stream)")
    data = head + read_exact(fp, limit + 1 - len(head))
    if len(data) > limit:
        raise CorruptDataError(f"not a .tsk file: no magic bytes, and larger than the {limit} bytes up "
                               f"to which a file is tried as a tessik 0.1.0 bare stream (decode a "
                               f"larger one with tessik.decompress on its bytes)")
    try:
        return codec.decompress_bytes(data)
    except MemoryError:
        raise
    except Exception as exc:
        raise CorruptDataError(f"not a .tsk file, nor a tessik 0.1.0 bare stream: {exc}") from None
