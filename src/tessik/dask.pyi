from collections.abc import Mapping, Sequence
from os import PathLike
from typing import Any

from dask.bag import Bag

from .tessik import Codec

DEFAULT_BLOCKS_PER_PARTITION: int

def read_text(
    urlpath: str | PathLike[str] | Sequence[str | PathLike[str]],
    blocks_per_partition: int = 4,
    *,
    encoding: str = "utf-8",
    errors: str = "strict",
    linedelimiter: str | None = None,
    codec: Codec | None = None,
    max_block_size: int | None = None,
    storage_options: Mapping[str, Any] | None = None,
) -> Bag: ...
