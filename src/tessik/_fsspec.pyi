from typing import Any, Protocol, type_check_only

from .container import _WriterMethod
from .tessik import Codec

# What register_compression needs of a distributed.Client (which this module
# imports only when one is given).
@type_check_only
class _PluginClient(Protocol):
    def register_plugin(self, plugin: Any, name: str) -> object: ...

def register() -> bool: ...
def register_compression(
    name: str = "tessik",
    *,
    codec: Codec | None = None,
    level: int | None = None,
    method: _WriterMethod | None = None,
    threads: int | None = None,
    client: _PluginClient | None = None,
) -> str: ...
