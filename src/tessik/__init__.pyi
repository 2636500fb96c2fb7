__all__ = ["init", "compress", "decompress", "train"]
__version__: str

def init(vocab_path: str | bytes | bytearray = "", router_path: str | bytes | bytearray = "", quiet: bool = True) -> None:
    """Initializes or re-loads tessik engine with optional custom asset paths."""

def compress(text: str | bytes | bytearray) -> bytes:
    """Compresses a string into tessik bytes."""

def decompress(packed_bytes: bytes | bytearray | str) -> str:
    """Decompresses tessik bytes back into a string."""

def train(
    corpus_or_path: str | bytes | bytearray,
    output_filepath: str | bytes | bytearray = "router_stateless_v5_2nd_order.json",
    quiet: bool = False,
) -> None:
    """Trains the router state matrix on a text string or corpus file."""
