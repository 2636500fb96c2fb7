"""One large .tsk file as many Dask partitions: ``tessik.dask.read_text``.

``dask.bag.read_text("big.txt.tsk")`` reads a compressed file as one partition,
on one worker. A .tsk file is a sequence of independent blocks whose frames
carry their lengths, so it can be split without decoding: each partition here
decodes only its own blocks (walking the frames before them, which reads a few
bytes per block). dask and fsspec are imported when ``read_text`` is called.
"""

from __future__ import annotations

import io

from .container import scan
from .tskfile import TessikFile

DEFAULT_BLOCKS_PER_PARTITION = 4


def read_text(urlpath, blocks_per_partition=DEFAULT_BLOCKS_PER_PARTITION, *, encoding="utf-8",
              errors="strict", linedelimiter=None, codec=None, max_block_size=None,
              storage_options=None):
    """A ``dask.bag`` of the lines of .tsk files, ``blocks_per_partition`` blocks per partition.

    Like ``dask.bag.read_text``: ``urlpath`` is a path, a glob or a list of them
    (any fsspec URL), lines keep their line ends and ``linedelimiter`` has the
    meaning it has there (None: universal newlines). Partitions are cut at
    ``\\n`` bytes: a partition skips the piece of line its first block starts
    with, unless it starts the file, and reads on past its last block to the end
    of the line that is open there, so every line is in exactly one partition.
    The encoding must code ``\\n`` as the byte 0x0A (UTF-8, ASCII, Latin-1, ...).
    ``codec`` and ``max_block_size`` go to every reader (a Codec pickles, so a
    trained one reaches the workers).
    """
    import fsspec
    from dask import delayed
    from dask.bag import from_delayed, from_sequence

    if isinstance(blocks_per_partition, bool) or not isinstance(blocks_per_partition, int):
        raise TypeError("blocks_per_partition must be an int")
    if blocks_per_partition < 1:
        raise ValueError(f"blocks_per_partition must be at least 1, not {blocks_per_partition}")
    files = fsspec.open_files(urlpath, "rb", **(storage_options or {}))
    if not files:
        raise ValueError(f"no files found: {urlpath!r}")
    options = dict(encoding=encoding, errors=errors, linedelimiter=linedelimiter, codec=codec,
                   max_block_size=max_block_size)
    parts = []
    for file in files:
        with file as fp:
            count = sum(len(stream.blocks) for stream in scan(fp))
        for start in range(0, count, blocks_per_partition):
            stop = min(start + blocks_per_partition, count)
            parts.append(delayed(_partition)(file, start, stop, count, options))
    if not parts:  # only empty files
        return from_sequence([], npartitions=1)
    return from_delayed(parts)


def _partition(file, start, stop, count, options):
    """The lines of blocks ``start`` to ``stop - 1`` of ``file``, cut as ``read_text`` says."""
    reader = dict(codec=options["codec"], max_block_size=options["max_block_size"], threads=1)
    with file as fp:
        with TessikFile(fp, "rb", blocks=range(start, stop), **reader) as f:
            data = f.read()
        owner = start == 0
        if not owner:
            # The piece before the first line end belongs to the line an earlier
            # partition has open; with no line end at all, so do these blocks.
            at = data.find(b"\n")
            owner = at >= 0
            data = data[at + 1:] if owner else b""
        if owner and stop < count:
            # The line open at the end (or, after a line end there, the next one,
            # which the next partition skips) is read on into the next blocks.
            fp.seek(0)
            with TessikFile(fp, "rb", blocks=range(stop, count), **reader) as f:
                data += f.readline()
    text = data.decode(options["encoding"], options["errors"])
    return list(io.StringIO(text, newline=options["linedelimiter"]))
