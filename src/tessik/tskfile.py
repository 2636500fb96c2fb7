"""Files in the .tsk container, in the shape of ``bz2.open`` / ``bz2.BZ2File``."""

from __future__ import annotations

import builtins
import io
import os

from .container import DEFAULT_BLOCK_SIZE, MAGIC, TessikCompressor, TessikDecompressor

# How much compressed data is read from the underlying file at a time.
READ_CHUNK = 256 * 1024

_MODE_CLOSED, _MODE_READ, _MODE_WRITE = 0, 1, 2


class _BlockReader(io.RawIOBase):
    """Raw reader that decompresses every container stream of a file in turn."""

    def __init__(self, fp, codec, threads):
        self._fp = fp
        self._codec = codec
        self._threads = threads
        self._decomp = TessikDecompressor(codec, threads=threads)
        self._fed = False  # has the current decompressor seen any data
        self._eof = False
        self._pos = 0
        self._start = fp.tell() if fp.seekable() else None

    def readable(self):
        return True

    def readinto(self, b):
        with memoryview(b) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[: len(data)] = data
        return len(data)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        if not size or self._eof:
            return b""
        data = b""
        while not data:
            if self._decomp.eof:
                raw = self._decomp.unused_data or self._fp.read(READ_CHUNK)
                if not raw:
                    break
                # Another stream follows (a file written in append mode).
                self._decomp = TessikDecompressor(self._codec, threads=self._threads)
                self._fed = True
                data = self._decomp.decompress(raw, size)
                continue
            raw = b""
            if self._decomp.needs_input:
                raw = self._fp.read(READ_CHUNK)
                if not raw:
                    if not self._fed:
                        break  # an empty file holds no streams: empty content
                    raise ValueError("truncated tessik data: the file ends before the end mark")
                self._fed = True
            data = self._decomp.decompress(raw, size)
        if not data:
            self._eof = True
            self._decomp._close_pool()
            return b""
        self._pos += len(data)
        return data

    def readall(self):
        chunks = []
        while data := self.read(io.DEFAULT_BUFFER_SIZE * 64):
            chunks.append(data)
        return b"".join(chunks)

    def _rewind(self):
        self._decomp._close_pool()
        self._fp.seek(self._start)
        self._decomp = TessikDecompressor(self._codec, threads=self._threads)
        self._fed = False
        self._eof = False
        self._pos = 0

    def seekable(self):
        return self._start is not None

    def tell(self):
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_SET:
            pass
        elif whence == io.SEEK_CUR:
            offset = self._pos + offset
        elif whence == io.SEEK_END:
            while self.read(io.DEFAULT_BUFFER_SIZE * 64):
                pass
            offset = self._pos + offset
        else:
            raise ValueError(f"invalid whence ({whence})")
        if offset < self._pos:
            self._rewind()
        else:
            offset -= self._pos
        # Decompress and discard up to the target.
        while offset > 0:
            data = self.read(min(offset, io.DEFAULT_BUFFER_SIZE * 64))
            if not data:
                break
            offset -= len(data)
        return self._pos

    def close(self):
        self._decomp._close_pool()
        super().close()


class TessikFile(io.BufferedIOBase):
    """A file object that reads or writes the .tsk container.

    ``filename`` is a path (str, bytes or path-like) or a file object opened in
    binary mode; ``mode`` is "r", "w", "x" or "a" (with an optional "b"). Writing
    in "a" mode adds a new stream after the existing ones; reading returns the
    streams' contents one after another.
    """

    def __init__(self, filename, mode="r", *, level=None, codec=None, method=None, threads=None,
                 block_size=DEFAULT_BLOCK_SIZE):
        self._fp = None
        self._closefp = False
        self._mode = _MODE_CLOSED
        if mode in ("", "r", "rb"):
            mode_code = _MODE_READ
            raw_mode = "rb"
        elif mode in ("w", "wb", "x", "xb", "a", "ab"):
            mode_code = _MODE_WRITE
            raw_mode = mode[0] + "b"
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        if mode_code == _MODE_READ and level is not None:
            raise ValueError("level is only used when writing")
        if mode_code == _MODE_READ and method is not None:
            raise ValueError("method is only used when writing (readers take it from each block)")
        if isinstance(filename, (str, bytes, os.PathLike)):
            self._fp = builtins.open(filename, raw_mode)
            self._closefp = True
        elif hasattr(filename, "read") or hasattr(filename, "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes, path-like or file object")
        try:
            if mode_code == _MODE_READ:
                self._buffer = io.BufferedReader(
                    _BlockReader(self._fp, codec, threads), buffer_size=io.DEFAULT_BUFFER_SIZE * 8)
                self._compressor = None
            else:
                self._compressor = TessikCompressor(level, codec, method=method, threads=threads,
                                                    block_size=block_size)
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

    def close(self):
        if self._mode == _MODE_CLOSED:
            return
        try:
            if self._mode == _MODE_READ:
                self._buffer.close()
            elif self._mode == _MODE_WRITE:
                try:
                    self._fp.write(self._compressor.flush())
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

    def peek(self, n=0):
        self._check_can_read()
        return self._buffer.peek(n)

    def read(self, size=-1):
        self._check_can_read()
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check_can_read()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, b):
        self._check_can_read()
        return self._buffer.readinto(b)

    def readline(self, size=-1):
        self._check_can_read()
        return self._buffer.readline(size)

    def readlines(self, size=-1):
        self._check_can_read()
        return self._buffer.readlines(size)

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_can_read()
        return self._buffer.seek(offset, whence)

    def tell(self):
        self._check_not_closed()
        if self._mode == _MODE_READ:
            return self._buffer.tell()
        return self._pos

    # ------------------------------------------------------------ writing

    def write(self, data):
        self._check_can_write()
        if isinstance(data, (bytes, bytearray)):
            length = len(data)
        else:
            data = memoryview(data)
            length = data.nbytes
        self._fp.write(self._compressor.compress(data))
        self._pos += length
        return length

    def flush(self):
        self._check_not_closed()
        if self._mode == _MODE_WRITE and hasattr(self._fp, "flush"):
            self._fp.flush()


def open(file, mode="rb", *, level=None, codec=None, method=None, threads=None, encoding=None, errors=None,
         newline=None):
    """Open a .tsk file in binary or text mode, like ``bz2.open``.

    ``mode`` is one of "r", "rb", "w", "wb", "x", "xb", "a", "ab" (binary) or the
    same with "t" (text, via ``io.TextIOWrapper`` with ``encoding``, ``errors`` and
    ``newline``). ``level`` (1-9) sets how hard to compress, ``codec`` the assets
    (default: the built-in ones), ``method`` the coding method when writing
    ("classic", "context" or "mix"; default: the codec's own), ``threads`` how many
    blocks are worked on at once.
    """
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
    binary = TessikFile(file, mode.replace("t", ""), level=level, codec=codec, method=method, threads=threads)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    return binary


def is_container(prefix: bytes) -> bool:
    """Does data starting with ``prefix`` (at least 4 bytes, or all of it) look like a container?"""
    return prefix[: len(MAGIC)] == MAGIC[: len(prefix)] if prefix else False
