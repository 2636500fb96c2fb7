"""Files that appear under their name only when they are complete.

``atomic_write(path)`` writes to a temporary file in the target's folder; only
after the last byte is written, checked and fsynced is it moved to ``path``. A
full disk, an exception, Ctrl-C or a kill therefore leaves either the old file
or no file under the name, never a partial one; only ``kill -9`` or a crash can
leave the hidden temporary file (``.NAME.XXXXXXXX.part``) behind.

Temporary files that are still being written are remembered, so that a signal
handler (or whoever stops the program early) can remove them all at once with
``remove_pending()``, even when the signal landed in the middle of a cleanup.
"""

from __future__ import annotations

import contextlib
import errno
import os

PART_SUFFIX = ".part"
# Name limit assumed when the folder does not say (the common one of Linux, macOS, Windows).
DEFAULT_NAME_MAX = 255
# Errors of os.link on filesystems (or mounts) without hard links.
_NO_HARD_LINKS = (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK, errno.ENOSYS)

_pending: set[str] = set()


def name_max(folder: str) -> int:
    """The longest file name, in bytes, that ``folder`` allows."""
    try:
        limit = os.pathconf(folder or ".", "PC_NAME_MAX")
    except (OSError, ValueError):
        return DEFAULT_NAME_MAX
    return limit if limit > 0 else DEFAULT_NAME_MAX


def _cut_utf8(raw: bytes, size: int) -> bytes:
    """The first ``size`` bytes of ``raw``, shortened so as not to split a UTF-8 character."""
    if len(raw) <= size:
        return raw
    while size > 0 and raw[size] & 0xC0 == 0x80:
        size -= 1
    return raw[:size]


def temporary_name(path: str) -> str:
    """A hidden name beside ``path``, ``.NAME.XXXXXXXX.part``, within the folder's name limit.

    NAME is shortened when needed: a 255-byte output name must not fail where
    the output itself would fit.
    """
    folder, base = os.path.split(path)
    token = os.urandom(4).hex()
    fixed = len(f"..{token}{PART_SUFFIX}")
    stem = _cut_utf8(os.fsencode(base), max(name_max(folder) - fixed, 0))
    return os.path.join(folder, f".{os.fsdecode(stem)}.{token}{PART_SUFFIX}")


def _create_temporary(path: str, mode: int) -> tuple[int, str]:
    for _ in range(100):
        tmp = temporary_name(path)
        # Remembered before it exists: a signal right after the creation must still find it.
        _pending.add(tmp)
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
        except FileExistsError:
            _pending.discard(tmp)  # someone else's file: never remove it
            continue
        return fd, tmp
    raise FileExistsError(errno.EEXIST, "no free temporary name", path)


def remove_pending() -> None:
    """Remove every temporary file that an unfinished ``atomic_write`` left."""
    while _pending:
        with contextlib.suppress(OSError):
            os.unlink(_pending.pop())


def _sync_folder(folder: str) -> None:
    """Make the new name durable; folders that cannot be opened or synced are left as they are."""
    with contextlib.suppress(OSError):
        fd = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


def _move_into_place(tmp: str, path: str, overwrite: bool) -> None:
    if overwrite:
        os.replace(tmp, path)
        return
    try:
        # A hard link fails if the name was taken while the file was written,
        # where a rename would silently replace what appeared there.
        os.link(tmp, path)
    except FileExistsError:
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path) from None
    except OSError as exc:
        if exc.errno not in _NO_HARD_LINKS:
            raise
        if os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path) from None
        os.rename(tmp, path)
        return
    os.unlink(tmp)


def write_all(fd: int, data) -> int:
    """Write all of ``data`` to ``fd`` (writes may be cut short) or raise OSError."""
    view = memoryview(data).cast("B")
    done = 0
    while done < view.nbytes:
        n = os.write(fd, view[done:])
        if n <= 0:
            raise OSError(errno.EIO, "short write")
        done += n
    return done


class AtomicFile:
    """The writable end of ``atomic_write``: ``write`` writes all of ``data`` or raises OSError."""

    def __init__(self, fd: int, name: str):
        self._fd = fd
        self.name = name
        self.written = 0

    def write(self, data) -> int:
        done = write_all(self._fd, data)
        self.written += done
        return done

    def fileno(self) -> int:
        return self._fd


def replace_file(path, data) -> None:
    """Write ``data`` as the whole new content of ``path``, replacing it only when complete
    (what the module writes: router states, context tables)."""
    with atomic_write(path, overwrite=True) as f:
        f.write(data)


@contextlib.contextmanager
def atomic_write(path, *, overwrite: bool = False, mode: int | None = None,
                 times_ns: tuple[int, int] | None = None):
    """Write a regular file at ``path`` that appears only when complete.

    Yields an ``AtomicFile``. On a normal exit from the ``with`` block the file
    gets ``mode`` (else the usual 0o666 less the umask) and the access and
    modification times ``times_ns`` (if given), is fsynced and moved into place.
    Without ``overwrite`` an existing ``path`` is kept and FileExistsError is
    raised. On any exception the temporary file is removed and ``path`` is
    untouched.
    """
    path = os.fsdecode(os.fspath(path))
    folder = os.path.dirname(path) or "."
    # With a mode to give at the end, nobody else may read the partial file meanwhile.
    fd, tmp = _create_temporary(path, 0o666 if mode is None else 0o600)
    try:
        yield AtomicFile(fd, path)
        if mode is not None:
            with contextlib.suppress(OSError):  # filesystems without modes (vfat)
                os.fchmod(fd, mode)
        if times_ns is not None:
            with contextlib.suppress(OSError):
                os.utime(fd, ns=times_ns)
        os.fsync(fd)
        os.close(fd)
        fd = -1
        _move_into_place(tmp, path, overwrite)
        _sync_folder(folder)
    finally:
        with contextlib.suppress(OSError):
            if fd >= 0:
                os.close(fd)
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        _pending.discard(tmp)
