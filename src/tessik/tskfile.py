"""Files in the .tsk container, in the shape of ``bz2.open`` / ``bz2.BZ2File``."""

from __future__ import annotations

import bisect
import builtins
import io
import operator
import os
import sys
import threading
from collections import deque

from .container import (DEFAULT_BLOCK_SIZE, MAGIC, Assets, FrameWalker, TessikCompressor, Trimmer, Workers,
                        decode_block, resolve_codec, run_failing_for_good,
                        resolve_max_block_size, resolve_threads, result_of)

_MODE_CLOSED, _MODE_READ, _MODE_WRITE = 0, 1, 2


class _Raise:
    """A job that fails: an error met while walking ahead, raised when the reader gets there."""

    def __init__(self, error):
        self._error = error

    def result(self):
        raise self._error

    def cancel(self) -> bool:
        return True


def _check_blocks(blocks):
    if blocks is None:
        return None
    if not isinstance(blocks, range):
        raise TypeError(f"blocks must be a range or None, not {type(blocks).__name__}")
    if blocks.step != 1 or blocks.start < 0:
        raise ValueError(f"blocks must be a range of block numbers from 0 with step 1, not {blocks!r}")
    return blocks


class _BlockReader(io.RawIOBase):
    """Raw reader of a .tsk file's content (streams one after another), under io.BufferedReader.

    It takes the place of ``_compression.DecompressReader`` (what bz2, lzma and gzip
    files read through), which cannot be reused here: that class feeds one
    decompressor whatever the file returns and seeks by decoding everything before
    the target. This one differs in that:

    - it walks the file's frames itself (``FrameWalker``, the same decoders as
      ``TessikDecompressor``) and hands each block's payload, read whole, to the
      worker threads: ``threads + 1`` blocks are in flight while the caller reads;
    - ``seek`` walks frames only (their lengths are in them) and decodes just the
      block that holds the target; ``SEEK_END`` decodes nothing;
    - ``blocks=range(i, j)`` makes the content that of blocks i to j - 1 only (the
      end mark is then checked only when the range reaches it);
    - an empty file is an error (``TruncatedDataError``), not empty content;
    - once a read or seek has failed, every later call raises the same error.
    """

    def __init__(self, fp, codec, threads, max_block_size, blocks):
        self._fp = fp
        self._walker = FrameWalker(fp, Assets(codec), max_block_size)
        self._workers = Workers(threads)
        self._trimmer = Trimmer(threads)
        self._ahead = threads + 1 if threads > 1 else 1
        self._seekable = fp.seekable() if hasattr(fp, "seekable") else False
        self._located = []  # every block walked so far, in order
        self._walked_all = False
        self._walk_error = None  # damage met walking frames: blocks from there on raise it
        self._first = blocks.start if blocks is not None else 0
        self._stop = blocks.stop if blocks is not None else None
        self._base = None  # content offset where block _first starts
        self._jobs: deque = deque()
        self._next = self._first  # the next block to hand to the workers
        self._out = b""
        self._out_pos = 0
        self._out_start = 0  # content offset (from _base) of _out[0]
        self._error = None

    def readable(self):
        return True

    def seekable(self):
        return self._seekable

    # ------------------------------------------------------------ blocks

    def _locate(self, index):
        """The block ``index`` (walking frames up to it), or None past the last one."""
        while len(self._located) <= index and not self._walked_all:
            if self._walk_error is not None:
                raise self._walk_error
            try:
                located = self._walker.next_block()
            except Exception as exc:
                self._walk_error = exc
                raise
            if located is None:
                self._walked_all = True
            else:
                self._located.append(located)
        if index < len(self._located):
            return self._located[index]
        return None

    def _start_offset(self):
        """Content offset of the range's first block (None if the file has no such block)."""
        if self._base is None:
            located = self._locate(self._first)
            self._base = located.start if located is not None else -1
        return self._base

    def _fill(self):
        """Start blocks until ``threads + 1`` are in flight or the range is done."""
        while (len(self._jobs) < self._ahead and (self._stop is None or self._next < self._stop)
               and not (self._jobs and isinstance(self._jobs[-1][1], _Raise))):
            try:
                located = self._locate(self._next)
                if located is None:
                    return
                payload = self._walker.payload_of(located)
            except Exception as exc:  # damage further on: raised when the reader gets there
                # (after a seek back, the blocks before it read again and then this raises).
                self._jobs.append((None, _Raise(exc)))
                return
            self._jobs.append((located, self._workers.submit(
                decode_block, located.codec, payload, located.frame, located.index, located.where)))
            self._next += 1

    def _next_block(self) -> bool:
        """Make the next block the current one; False at the end of the content."""
        self._trimmer.block_done(len(self._out))
        self._out_start += len(self._out)
        self._out = b""
        self._out_pos = 0
        self._fill()
        if not self._jobs:
            return False
        located, job = self._jobs.popleft()
        self._out = result_of(job)
        self._out_pos = 0
        self._out_start = located.start - self._start_offset()
        self._fill()
        return True

    def _guard(self, step, *args):
        return run_failing_for_good(self, step, *args)

    # ------------------------------------------------------------ reading

    def _readinto(self, b):
        if self._out_pos == len(self._out) and not self._next_block():
            return 0
        with memoryview(b) as view, view.cast("B") as target, memoryview(self._out) as out:
            n = min(len(target), len(out) - self._out_pos)
            target[:n] = out[self._out_pos: self._out_pos + n]
        self._out_pos += n
        return n

    def readinto(self, b):
        return self._guard(self._readinto, b)

    def _readall(self):
        chunks = [self._out[self._out_pos:]]
        self._out_pos = len(self._out)
        while self._next_block():
            chunks.append(self._out)
            self._out_pos = len(self._out)
        return b"".join(chunks)

    def readall(self):
        return self._guard(self._readall)

    def tell(self):
        return self._out_start + self._out_pos

    # ------------------------------------------------------------ seeking

    def _end(self):
        """The content's length: walks every frame of the range, decodes nothing."""
        last = self._stop - 1 if self._stop is not None else float("inf")
        if last < self._first:  # an empty range (range(0, 0) would index the last block)
            return 0
        while not self._walked_all and (len(self._located) <= last):
            self._locate(len(self._located))
        located = self._located[min(len(self._located) - 1, last)] if self._located else None
        base = self._start_offset()
        if located is None or base < 0 or located.index < self._first:
            return 0
        return located.start + located.frame.original - base

    def _block_at(self, offset):
        """The number of the block that holds content ``offset`` (the last one past the end)."""
        located = self._located
        if located and offset < located[-1].start + located[-1].frame.original:
            return max(self._first, bisect.bisect_right([b.start for b in located], offset) - 1)
        # Beyond what is known: walk frames (decoding nothing) until a block ends past it.
        index = max(self._first, len(located) - 1)
        while (block := self._locate(index)) is not None and offset >= block.start + block.frame.original:
            if self._stop is not None and index + 1 >= self._stop:
                break
            index += 1
        return index

    def _seek(self, offset, whence):
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self.tell() + offset
        elif whence == io.SEEK_END:
            target = self._end() + offset
        target = max(0, target)
        if self._out_start <= target < self._out_start + len(self._out):
            self._out_pos = target - self._out_start
            return target
        base = self._start_offset()
        if base < 0:
            return 0
        index = self._block_at(base + target)
        for _, job in self._jobs:
            job.cancel()
        self._jobs.clear()
        self._out = b""
        self._out_pos = 0
        self._next = index
        if not self._next_block():
            self._out_start = self._end()
            return self._out_start
        self._out_pos = min(len(self._out), target - self._out_start)
        return self.tell()

    def seek(self, offset, whence=io.SEEK_SET):
        if not self._seekable:
            raise io.UnsupportedOperation("the underlying file is not seekable")
        # Checked outside the guard: a wrong argument leaves the reader usable.
        if whence not in (io.SEEK_SET, io.SEEK_CUR, io.SEEK_END):
            raise ValueError(f"invalid whence ({whence})")
        return self._guard(self._seek, offset, whence)

    def close(self):
        self._workers.close()
        self._out = b""
        self._jobs.clear()
        super().close()


class TessikFile(io.BufferedIOBase):
    """A file object that reads or writes the .tsk container.

    ``filename`` is a path (str, bytes or path-like) or a file object opened in
    binary mode; ``mode`` is "r", "w", "x" or "a" (with an optional "b"). Writing
    in "a" mode adds a new stream after the existing ones; reading returns the
    streams' contents one after another. Every argument is checked before the
    file is opened, so a bad one leaves an existing file as it was.

    Reading: ``max_block_size`` (bytes) refuses streams with larger blocks
    (``LimitError``), bounding memory; ``blocks=range(i, j)`` reads only blocks
    i to j - 1 (numbered across the file's streams), which is what splitting a
    file among workers needs. Calls from several threads run one at a time, each
    whole: concurrent writes give some interleaving of whole ``write`` calls.
    """

    def __init__(self, filename, mode="r", *, level=None, codec=None, method=None, threads=None,
                 block_size=DEFAULT_BLOCK_SIZE, max_block_size=None, blocks=None):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        self._lock = threading.RLock()
        if not isinstance(mode, str):
            raise TypeError(f"mode must be a str, not {type(mode).__name__}")
        if mode in ("", "r", "rb"):
            mode_code = _MODE_READ
            raw_mode = "rb"
        elif mode in ("w", "wb", "x", "xb", "a", "ab"):
            mode_code = _MODE_WRITE
            raw_mode = mode[0] + "b"
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        if isinstance(filename, (str, bytes, os.PathLike)):
            opener = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            opener = False
        else:
            raise TypeError("filename must be a str, bytes, path-like or file object")
        # Everything is checked and made before the file is opened.
        if mode_code == _MODE_READ:
            if level is not None:
                raise ValueError("level is only used when writing")
            if method is not None:
                raise ValueError("method is only used when writing (readers take it from each block)")
            codec = resolve_codec(codec)
            threads = resolve_threads(threads)
            max_block_size = resolve_max_block_size(max_block_size)
            blocks = _check_blocks(blocks)
            self._compressor = None
        else:
            if max_block_size is not None:
                raise ValueError("max_block_size is only used when reading")
            if blocks is not None:
                raise ValueError("blocks is only used when reading")
            self._compressor = TessikCompressor(level, codec, method=method, threads=threads,
                                                block_size=block_size)
        if opener:
            self._fp = builtins.open(filename, raw_mode)
            self._closefp = True
        else:
            self._fp = filename
        try:
            if mode_code == _MODE_READ:
                self._buffer = io.BufferedReader(
                    _BlockReader(self._fp, codec, threads, max_block_size, blocks),
                    buffer_size=io.DEFAULT_BUFFER_SIZE * 8)
            else:
                self._buffer = None
                self._pos = 0
        except BaseException:
            if self._closefp:
                self._fp.close()
            raise
        self._mode = mode_code

    # ------------------------------------------------------------ state

    @property
    def closed(self):
        return self._mode == _MODE_CLOSED

    @property
    def name(self):
        self._check_not_closed()
        return self._fp.name

    @property
    def mode(self):
        return "wb" if self._mode == _MODE_WRITE else "rb"

    def close(self):
        with self._lock:
            if self._mode == _MODE_CLOSED:
                return
            try:
                if self._mode == _MODE_READ:
                    self._buffer.close()
                elif self._mode == _MODE_WRITE:
                    try:
                        _write_all(self._fp, self._compressor.flush())
                    finally:
                        self._compressor.close()
                        self._compressor = None
            finally:
                try:
                    if self._closefp:
                        self._fp.close()
                finally:
                    self._fp = None
                    self._closefp = False
                    self._buffer = None
                    self._mode = _MODE_CLOSED

    def fileno(self):
        self._check_not_closed()
        return self._fp.fileno()

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def readable(self):
        self._check_not_closed()
        return self._mode == _MODE_READ

    def writable(self):
        self._check_not_closed()
        return self._mode == _MODE_WRITE

    def _check_not_closed(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def _check_can_read(self):
        if not self.readable():
            raise io.UnsupportedOperation("file not open for reading")

    def _check_can_write(self):
        if not self.writable():
            raise io.UnsupportedOperation("file not open for writing")

    # ------------------------------------------------------------ reading

    def _reading(self, name, *args):
        with self._lock:
            self._check_can_read()
            return getattr(self._buffer, name)(*args)

    def peek(self, n=0):
        return self._reading("peek", n)

    def read(self, size=-1):
        return self._reading("read", _size(size))

    def read1(self, size=-1):
        size = _size(size)
        return self._reading("read1", io.DEFAULT_BUFFER_SIZE if size < 0 else size)

    def readinto(self, b):
        return self._reading("readinto", b)

    def readline(self, size=-1):
        return self._reading("readline", _size(size))

    def readlines(self, size=-1):
        return self._reading("readlines", _size(size))

    def seek(self, offset, whence=io.SEEK_SET):
        return self._reading("seek", offset, whence)

    def tell(self):
        with self._lock:
            self._check_not_closed()
            if self._mode == _MODE_READ:
                return self._buffer.tell()
            return self._pos

    # ------------------------------------------------------------ writing

    def write(self, data):
        with self._lock:
            self._check_can_write()
            if isinstance(data, (bytes, bytearray)):
                length = len(data)
            else:
                data = memoryview(data)
                length = data.nbytes
            _write_all(self._fp, self._compressor.compress(data))
            self._pos += length
            return length

    def flush(self):
        with self._lock:
            self._check_not_closed()
            if self._mode == _MODE_WRITE and hasattr(self._fp, "flush"):
                self._fp.flush()


def _write_all(fp, data) -> None:
    """Write all of ``data``: a raw file (``buffering=0``, a pipe a signal interrupts) may take
    only part of it and say so in its return value, and the rest must not be dropped."""
    view = memoryview(data)
    while view:
        done = fp.write(view)
        if done is None or done >= len(view):  # None: a file object that does not count
            return
        view = view[done:]


def _size(size):
    """A read size: sizes beyond what a buffer can hold mean "all", as -1 does."""
    if size is None:
        return -1
    size = operator.index(size)
    return -1 if size > sys.maxsize else size


def open(file, mode="rb", *, level=None, codec=None, method=None, threads=None, max_block_size=None,
         blocks=None, encoding=None, errors=None, newline=None):
    """Open a .tsk file in binary or text mode, like ``bz2.open``.

    ``mode`` is one of "r", "rb", "w", "wb", "x", "xb", "a", "ab" (binary) or the
    same with "t" (text, via ``io.TextIOWrapper`` with ``encoding``, ``errors`` and
    ``newline``). ``level`` (1-9) sets how hard to compress, ``codec`` the assets
    (default: the built-in ones), ``method`` the coding method when writing
    ("classic", "context" or "mix"; default: the codec's own), ``threads`` how many
    blocks are worked on at once (default: the cores this process may use).
    Reading only: ``max_block_size`` the largest block accepted (default 16 MiB),
    ``blocks`` a range of block numbers to read instead of the whole file.
    """
    if not isinstance(mode, str):
        raise TypeError(f"mode must be a str, not {type(mode).__name__}")
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
    else:
        if encoding is not None:
            raise ValueError("argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("argument 'newline' not supported in binary mode")
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        # The text layer's arguments are checked before the file is opened, as the
        # others are: a bad encoding or newline must not leave an existing file empty.
        io.TextIOWrapper(io.BytesIO(), encoding, errors, newline)
    binary = TessikFile(file, mode.replace("t", ""), level=level, codec=codec, method=method, threads=threads,
                        max_block_size=max_block_size, blocks=blocks)
    if "t" in mode:
        return io.TextIOWrapper(binary, encoding, errors, newline)
    return binary


def is_container(prefix: bytes) -> bool:
    """Does data starting with ``prefix`` (at least 4 bytes, or all of it) look like a container?"""
    return prefix[: len(MAGIC)] == MAGIC[: len(prefix)] if prefix else False
