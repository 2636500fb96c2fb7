import argparse

SUFFIX: str
DEFAULT_STATE: str
PROGRESS_MIN_BYTES: int
CHUNK: int
EXIT_OK: int
EXIT_ERROR: int
EXIT_WARNING: int
EXIT_INTERRUPTED: int
SUBCOMMANDS: tuple[str, ...]

class CliError(Exception):
    status: int
    def __init__(self, message: str, status: int = 1) -> None: ...

class UsageError(CliError): ...

class Stopped(BaseException):
    signum: int
    def __init__(self, signum: int) -> None: ...

def parse_args(argv: list[str], closed: frozenset[int] = ...) -> argparse.Namespace: ...
def main(argv: list[str] | None = None) -> int: ...
