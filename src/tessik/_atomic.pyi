from contextlib import AbstractContextManager
from os import PathLike

from typing_extensions import Buffer

PART_SUFFIX: str
DEFAULT_NAME_MAX: int

def name_max(folder: str) -> int: ...
def temporary_name(path: str) -> str: ...
def remove_pending() -> None: ...
def write_all(fd: int, data: Buffer) -> int: ...

class AtomicFile:
    name: str
    written: int
    def __init__(self, fd: int, name: str) -> None: ...
    def write(self, data: Buffer) -> int: ...
    def fileno(self) -> int: ...

def atomic_write(
    path: str | bytes | PathLike[str] | PathLike[bytes],
    *,
    overwrite: bool = False,
    mode: int | None = None,
    times_ns: tuple[int, int] | None = None,
) -> AbstractContextManager[AtomicFile]: ...
