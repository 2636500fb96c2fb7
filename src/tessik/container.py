"""The .tsk container: blocks of engine streams with lengths, checksums and the codec's identity.

``TessikCompressor`` and ``TessikDecompressor`` work like the standard library's
``bz2.BZ2Compressor`` / ``bz2.BZ2Decompressor``: feed them pieces of any size, memory
stays bounded by the block size times the number of threads. The byte layout is
described in FORMAT.md at the root of the source tree; the constants below are its
single source in code.

Checksums are xxHash64 (the ``xxhash`` package): the damage a checksum has to catch
here is whole blocks decoded into other text by the wrong assets or a flipped bit
fed through the entropy decoder, not short bursts on a wire, so the 64-bit width
(one undetected change in 2^64) matters more than CRC-32C's burst guarantees; it
also runs at several GB/s, far faster than the engine.
"""

from __future__ import annotations

import os
import struct
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from typing import NamedTuple

import xxhash

from .constants import DEFAULT_LEVEL, METHOD_NAMES, METHOD_NUMBERS

MAGIC = b"\x89TSK"
FORMAT_VERSION = 1

# Block size: measured on 16 MB of English novels from the training corpus
# (bits per byte over the whole text, blocks cut at line ends):
#   1 MiB 2.2441, 2 MiB 2.2286, 4 MiB 2.2219, 8 MiB 2.2162, 16 MiB 2.2109.
# Going from 4 to 8 MiB saves 0.26 % and doubles the ~16x-the-block memory the
# engine holds per thread while compressing, so 4 MiB it is.
DEFAULT_BLOCK_SIZE = 4 * 2**20
# The largest block size a reader accepts: a header asking for more is refused
# before anything is allocated.
MAX_BLOCK_SIZE = 64 * 2**20
MIN_BLOCK_SIZE = 1024
# The engine's worst case measured on random bytes is about 1.19x plus a few
# bytes; a block frame claiming more than this is damaged.
def max_compressed_length(original_length: int) -> int:
    return 4 * original_length + 1024


# Threads used when none are given: one per available core, at most this many,
# because each compressing thread holds about 16x the block size.
DEFAULT_MAX_THREADS = 4

METHOD_BARE_STREAM = METHOD_NUMBERS["classic"]  # the classic method's bare stream
METHOD_CONTEXT = METHOD_NUMBERS["context"]  # the context method's bare stream
KNOWN_METHODS = tuple(METHOD_NAMES)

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


def default_threads() -> int:
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(cores, DEFAULT_MAX_THREADS))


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


def _method_of(codec) -> int:
    """The method byte of a codec's streams (objects without a method are classic)."""
    return METHOD_NUMBERS[getattr(codec, "method", "classic")]


def _resolve_codec(codec, method=None):
    if codec is None:
        import tessik

        codec = tessik.default_codec()
    if method is not None:
        if method not in METHOD_NUMBERS:
            raise ValueError(f"method must be one of {', '.join(METHOD_NUMBERS)}, not {method!r}")
        codec = codec.with_method(method)
    return codec


def _resolve_threads(threads) -> int:
    if threads is None:
        return default_threads()
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return threads


def fingerprint_bytes(fingerprint: str) -> bytes:
    try:
        raw = bytes.fromhex(fingerprint)
    except (TypeError, ValueError):
        raw = b""
    if len(raw) != 8:
        raise ValueError(f"codec fingerprint must be 16 hex digits, not {fingerprint!r}")
    return raw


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


def encode_header(fingerprint: str, block_size: int) -> bytes:
    fields = _HEADER.pack(MAGIC, FORMAT_VERSION, 0, fingerprint_bytes(fingerprint), block_size)
    return fields + _check(fields)


def _encode_block(codec, level, data, index: int):
    """Compress one block (runs on a pool thread) and return its whole frame."""
    try:
        payload = codec.compress(data) if level is None else codec.compress(data, level)
    finally:
        release_freed_memory(len(data))
    if len(payload) > max_compressed_length(len(data)):
        raise ValueError(f"block {index}: the codec returned {len(payload)} bytes for "
                         f"{len(data)}, more than the container allows")
    digest = xxhash.xxh64_digest(data)
    fields = _BLOCK.pack(TAG_BLOCK, _method_of(codec), len(data), len(payload), digest)
    return fields + _check(fields) + payload, digest


class _Done:
    """A finished or deferred job with the interface of a Future's result()."""

    __slots__ = ("_func", "_args")

    def __init__(self, func, *args):
        self._func = func
        self._args = args

    def result(self):
        return self._func(*self._args)

    def done(self) -> bool:
        return True


def _validate_level(level):
    if level is None:
        return
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError(f"level must be an int from 1 to 9 or None, not {type(level).__name__}")
    if not 1 <= level <= 9:
        raise ValueError(f"level must be from 1 to 9, not {level}")


class TessikCompressor:
    """Incremental compressor: ``compress(data)`` returns what is ready, ``flush()`` the rest.

    Input is cut into blocks of ``block_size`` bytes (at a line end or space where
    possible); up to ``threads`` blocks are compressed at once. ``method``
    ("classic", "context" or "mix") overrides the codec's own coding method.
    """

    def __init__(self, level=None, codec=None, *, method=None, threads=None, block_size=DEFAULT_BLOCK_SIZE):
        _validate_level(level)
        if not MIN_BLOCK_SIZE <= block_size <= MAX_BLOCK_SIZE:
            raise ValueError(f"block_size must be from {MIN_BLOCK_SIZE} to {MAX_BLOCK_SIZE}")
        self._codec = _resolve_codec(codec, method)
        self._level = DEFAULT_LEVEL if level is None else level
        self._threads = _resolve_threads(threads)
        self._block_size = block_size
        self._pending = bytearray()
        self._jobs: deque = deque()
        self._pool = None
        self._header = encode_header(self._codec.fingerprint, block_size)
        self._blocks = 0
        self._total = 0
        self._digests = xxhash.xxh64()
        self._finished = False

    def _submit(self, block) -> None:
        index = self._blocks
        self._blocks += 1
        self._total += len(block)
        if self._threads == 1:
            self._jobs.append(_Done(_encode_block, self._codec, self._level, block, index))
            return
        if self._pool is None:
            self._pool = ThreadPoolExecutor(self._threads, thread_name_prefix="tessik")
        self._jobs.append(self._pool.submit(_encode_block, self._codec, self._level, block, index))

    def _collect(self, out: list, keep: int) -> None:
        """Move finished frames to ``out`` in order, waiting until at most ``keep`` jobs are left."""
        while self._jobs and (len(self._jobs) > keep or self._jobs[0].done()):
            frame, digest = self._jobs.popleft().result()
            self._digests.update(digest)
            out.append(frame)

    def _take(self, out: list, data) -> None:
        """Cut complete blocks off the input and start them; keep the rest for later."""
        view = memoryview(data).cast("B")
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

    def compress(self, data) -> bytes:
        if self._finished:
            raise ValueError("compressor has been flushed")
        out = []
        if self._header:
            out.append(self._header)
            self._header = b""
        self._take(out, data)
        self._collect(out, self._threads)
        return b"".join(out)

    def flush(self) -> bytes:
        """Compress what is left, end the stream and return the last bytes."""
        if self._finished:
            raise ValueError("repeated call to flush()")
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
            self.close()
        fields = _END.pack(TAG_END, self._blocks, self._total, self._digests.digest())
        out.append(fields + _check(fields))
        return b"".join(out)

    def close(self) -> None:
        """Stop the worker threads (blocks still in flight are dropped)."""
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None


class TessikDecompressor:
    """Incremental decompressor for one container stream.

    ``decompress(data, max_length=-1)`` returns up to ``max_length`` bytes (all
    that is ready when negative); ``eof`` turns true once the end mark has been
    read and every block checked and returned; bytes after the end mark are in
    ``unused_data``. Damaged data, data of other assets and unknown methods raise
    ``ValueError`` saying what is wrong and where.
    """

    def __init__(self, codec=None, *, threads=1):
        self._codec = _resolve_codec(codec)
        self._threads = _resolve_threads(threads)
        # Blocks are returned in order: one block queued beyond the workers keeps a
        # worker busy while the reader waits for an earlier, slower block.
        self._ahead = self._threads + 1 if self._threads > 1 else 1
        self._fingerprint = fingerprint_bytes(self._codec.fingerprint)
        # The codec of each method: the given one for its own method, the same
        # word list and router with the other method (made when a stream needs it).
        self._codecs = {_method_of(self._codec): self._codec}
        self._stream_codec = None  # the codec the stream header names
        self._inbuf = bytearray()
        self._jobs: deque = deque()
        self._pool = None
        self._out = b""
        self._out_pos = 0
        self._header_read = False
        self._block_size = 0
        self._offset = 0  # position of _inbuf[0] in the stream
        self._blocks = 0
        self._total = 0
        self._digests = xxhash.xxh64()
        self._end_read = False
        self.eof = False
        self.unused_data = b""
        self.needs_input = True

    # ------------------------------------------------------------ parsing

    def _fail(self, where: int, message: str):
        raise ValueError(f"damaged tessik data at byte {self._offset + where}: {message}")

    def _read_header(self) -> int:
        buf = self._inbuf
        prefix = bytes(buf[: len(MAGIC)])
        if prefix != MAGIC[: len(prefix)]:
            raise ValueError("not a tessik container (it does not start with the tessik magic bytes)")
        if len(buf) < HEADER_SIZE:
            return 0
        fields = bytes(buf[: _HEADER.size])
        _, version, flags, fingerprint, block_size = _HEADER.unpack(fields)
        if buf[_HEADER.size: HEADER_SIZE] != _check(fields):
            self._fail(0, "the stream header fails its check")
        if version != FORMAT_VERSION:
            raise ValueError(f"tessik container format version {version} is not supported "
                             f"(this tessik reads version {FORMAT_VERSION})")
        if flags:
            raise ValueError(f"tessik container uses flags 0x{flags:02x} that this tessik does not know")
        for method in KNOWN_METHODS:
            codec = self._codec_for(method)
            if fingerprint == fingerprint_bytes(codec.fingerprint):
                self._stream_codec = codec
                break
        else:
            raise ValueError(
                f"data made with other assets: it needs codec fingerprint {fingerprint.hex()}, "
                f"the codec in use has {self._fingerprint.hex()}; load the word list and router "
                f"state it was made with")
        if not MIN_BLOCK_SIZE <= block_size <= MAX_BLOCK_SIZE:
            self._fail(0, f"block size {block_size} is outside {MIN_BLOCK_SIZE}..{MAX_BLOCK_SIZE}")
        self._block_size = block_size
        self._header_read = True
        return HEADER_SIZE

    def _codec_for(self, method: int):
        codec = self._codecs.get(method)
        if codec is None:
            codec = self._codecs[method] = self._codec.with_method(METHOD_NAMES[method])
        return codec

    def _parse(self) -> None:
        """Turn complete frames at the front of the input into jobs, at most ``threads + 1`` ahead."""
        pos = 0
        if not self._header_read:
            pos = self._read_header()
            if not self._header_read:
                return
        buf = self._inbuf
        while not self._end_read and len(self._jobs) < self._ahead:
            if len(buf) - pos < 1:
                break
            tag = buf[pos]
            if tag == TAG_BLOCK:
                if len(buf) - pos < BLOCK_FRAME_SIZE:
                    break
                fields = bytes(buf[pos: pos + _BLOCK.size])
                if buf[pos + _BLOCK.size: pos + BLOCK_FRAME_SIZE] != _check(fields):
                    self._fail(pos, f"block {self._blocks} header fails its check")
                _, method, original, compressed, digest = _BLOCK.unpack(fields)
                if method not in KNOWN_METHODS:
                    raise ValueError(f"block {self._blocks} is coded with method {method}, which this "
                                     f"tessik does not know (it knows method "
                                     f"{', '.join(map(str, KNOWN_METHODS))})")
                if self._codec_for(method).fingerprint != self._stream_codec.fingerprint:
                    self._fail(pos, f"block {self._blocks} is coded with method {method} "
                                    f"({METHOD_NAMES[method]}), but the stream header names the assets "
                                    f"of the {METHOD_NAMES[_method_of(self._stream_codec)]} method")
                if not 1 <= original <= self._block_size:
                    self._fail(pos, f"block {self._blocks} claims {original} bytes, the stream's "
                                    f"blocks hold 1 to {self._block_size}")
                if compressed > max_compressed_length(original):
                    self._fail(pos, f"block {self._blocks} claims {compressed} compressed bytes "
                                    f"for {original}")
                end = pos + BLOCK_FRAME_SIZE + compressed
                if len(buf) < end:
                    break
                payload = bytes(buf[pos + BLOCK_FRAME_SIZE: end])
                self._submit(self._codecs[method], payload, original, digest, self._blocks, self._offset + pos)
                self._blocks += 1
                self._total += original
                self._digests.update(digest)
                pos = end
            elif tag == TAG_END:
                if len(buf) - pos < END_FRAME_SIZE:
                    break
                fields = bytes(buf[pos: pos + _END.size])
                if buf[pos + _END.size: pos + END_FRAME_SIZE] != _check(fields):
                    self._fail(pos, "the end mark fails its check")
                _, blocks, total, digests = _END.unpack(fields)
                if (blocks, total) != (self._blocks, self._total):
                    self._fail(pos, f"the end mark counts {blocks} blocks of {total} bytes, the "
                                    f"stream holds {self._blocks} blocks of {self._total} bytes "
                                    f"(blocks lost or added)")
                if digests != self._digests.digest():
                    self._fail(pos, "blocks are out of order or replaced (the end mark's "
                                    "checksum of block checksums differs)")
                self._end_read = True
                pos += END_FRAME_SIZE
            else:
                self._fail(pos, f"expected a block or the end mark, found byte 0x{tag:02x}")
        if pos:
            del buf[:pos]
            self._offset += pos

    def _submit(self, codec, payload, original, digest, index, where) -> None:
        args = (codec, payload, original, digest, index, where)
        if self._threads == 1:
            self._jobs.append(_Done(_decode_block, *args))
            return
        if self._pool is None:
            self._pool = ThreadPoolExecutor(self._threads, thread_name_prefix="tessik")
        self._jobs.append(self._pool.submit(_decode_block, *args))

    # ------------------------------------------------------------ output

    def decompress(self, data, max_length: int = -1) -> bytes:
        if self.eof:
            raise EOFError("end of stream already reached")
        if data:
            self._inbuf += data
        out = []
        room = max_length if max_length >= 0 else -1
        try:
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
                if self._threads > 1:
                    # The block just dropped was made on a pool thread and freed here,
                    # into that thread's arena: hand it back, with what the decoder
                    # freed there (see release_freed_memory). Once per block is enough:
                    # trimming on the pool threads as well cost 10-15 % of the decoding
                    # time and saved no memory (peak RSS reading 30 and 300 MB: 52 and
                    # 54 MB either way).
                    release_freed_memory(finished)
                self._out = self._jobs.popleft().result()
                self._out_pos = 0
        except BaseException:
            self._close_pool()
            raise
        drained = not self._jobs and self._out_pos == len(self._out)
        if self._end_read and drained:
            self.eof = True
            self.unused_data = bytes(self._inbuf)
            self._inbuf = bytearray()
            self._close_pool()
        self.needs_input = not self.eof and drained
        return b"".join(out)

    def _close_pool(self) -> None:
        if self._pool is not None:
            self._pool.shutdown(wait=True, cancel_futures=True)
            self._pool = None


def _decode_block(codec, payload, original, digest, index, where):
    """Decode one block (runs on a pool thread) and check it against its checksum."""
    try:
        text = codec.decompress_bytes(payload, original)
    except ValueError as exc:
        raise ValueError(f"damaged tessik data in block {index} (frame at byte {where}): {exc}") from None
    if len(text) != original or xxhash.xxh64_digest(text) != digest:
        raise ValueError(f"damaged tessik data in block {index} (frame at byte {where}): "
                         f"the decoded bytes do not match the block's checksum")
    return text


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
    data = b""
    while len(data) < n:
        more = fp.read(n - len(data))
        if not more:
            break
        data += more
    return data


def scan(fp) -> list:
    """Walk the streams of a container file without decoding them (for ``tessik list``).

    Checks every header, frame check and the end marks, so a damaged or cut file
    is refused; block contents are skipped (their checksums are checked on decoding).
    """
    streams = []
    where = 0
    while True:
        head = read_exact(fp, HEADER_SIZE)
        if not head:
            if streams:
                return streams
            raise ValueError("empty file: no tessik container")
        if head[: len(MAGIC)] != MAGIC[: len(head)]:
            raise ValueError("not a tessik container (it does not start with the tessik magic bytes)"
                             if not streams else f"unexpected data after the end mark at byte {where}")
        if len(head) < HEADER_SIZE:
            raise ValueError("truncated tessik data: the file ends inside a stream header")
        fields = head[: _HEADER.size]
        if head[_HEADER.size:] != _check(fields):
            raise ValueError(f"damaged tessik data at byte {where}: the stream header fails its check")
        _, version, flags, fingerprint, block_size = _HEADER.unpack(fields)
        if version != FORMAT_VERSION or flags:
            raise ValueError(f"tessik container format version {version} (flags 0x{flags:02x}) "
                             f"is not supported (this tessik reads version {FORMAT_VERSION})")
        where += HEADER_SIZE
        blocks = []
        digests = xxhash.xxh64()
        while True:
            tag = read_exact(fp, 1)
            if not tag:
                raise ValueError("truncated tessik data: the file ends before the end mark")
            if tag[0] == TAG_BLOCK:
                rest = read_exact(fp, BLOCK_FRAME_SIZE - 1)
                frame = tag + rest
                if len(frame) < BLOCK_FRAME_SIZE:
                    raise ValueError("truncated tessik data: the file ends inside a block header")
                if frame[_BLOCK.size:] != _check(frame[: _BLOCK.size]):
                    raise ValueError(f"damaged tessik data at byte {where}: block {len(blocks)} "
                                     f"header fails its check")
                _, method, original, compressed, digest = _BLOCK.unpack(frame[: _BLOCK.size])
                skipped = 0
                while skipped < compressed:
                    more = fp.read(min(compressed - skipped, 1 << 20))
                    if not more:
                        raise ValueError("truncated tessik data: the file ends inside a block")
                    skipped += len(more)
                digests.update(digest)
                blocks.append(BlockInfo(method, compressed, original, digest.hex()))
                where += BLOCK_FRAME_SIZE + compressed
            elif tag[0] == TAG_END:
                frame = tag + read_exact(fp, END_FRAME_SIZE - 1)
                if len(frame) < END_FRAME_SIZE:
                    raise ValueError("truncated tessik data: the file ends inside the end mark")
                if frame[_END.size:] != _check(frame[: _END.size]):
                    raise ValueError(f"damaged tessik data at byte {where}: the end mark fails its check")
                _, count, total, all_digests = _END.unpack(frame[: _END.size])
                original = sum(b.original for b in blocks)
                if (count, total) != (len(blocks), original) or all_digests != digests.digest():
                    raise ValueError(f"damaged tessik data at byte {where}: the end mark does not "
                                     f"match the blocks before it")
                where += END_FRAME_SIZE
                streams.append(StreamInfo(fingerprint.hex(), block_size, blocks, original))
                break
            else:
                raise ValueError(f"damaged tessik data at byte {where}: expected a block or "
                                 f"the end mark, found byte 0x{tag[0]:02x}")


def compress(data, level=None, codec=None, *, threads=1) -> bytes:
    """Compress ``data`` into one container stream (header, blocks, end mark)."""
    comp = TessikCompressor(level, codec, threads=threads)
    return comp.compress(data) + comp.flush()


def decompress(data, codec=None, *, threads=1) -> bytes:
    """Decompress every container stream in ``data`` (streams written one after another)."""
    parts = []
    while True:
        decomp = TessikDecompressor(codec, threads=threads)
        parts.append(decomp.decompress(data))
        if not decomp.eof:
            raise ValueError("truncated tessik data: it ends before the end mark")
        data = decomp.unused_data
        if not data:
            return b"".join(parts)
