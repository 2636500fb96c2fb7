"""Shared fixtures for the tessik test suite (which drives the installed module)."""

import json
from pathlib import Path

import pytest
import tessik
from hypothesis import settings

REPO_ROOT = Path(__file__).resolve().parent.parent
DEV_DIR = REPO_ROOT.parent / "shared" / "corpus" / "dev"

settings.register_profile("tessik", max_examples=200, deadline=None)
settings.load_profile("tessik")

DEV_FILES = sorted(DEV_DIR.glob("*.txt")) if DEV_DIR.is_dir() else []
NO_CORPUS = f"development corpus not found at {DEV_DIR}"


@pytest.fixture(params=DEV_FILES or [None], ids=lambda p: p.name if p else "no-corpus")
def dev_file(request):
    """Each text file of the development corpus in turn (skips when absent)."""
    if request.param is None:
        pytest.skip(NO_CORPUS)
    return request.param


@pytest.fixture(scope="session")
def dev_texts():
    """All development corpus files decoded as UTF-8 (skips when absent)."""
    if not DEV_FILES:
        pytest.skip(NO_CORPUS)
    return [p.read_text(encoding="utf-8") for p in DEV_FILES]


@pytest.fixture
def restore_engine():
    """Reloads the built-in assets after a test that changes the engine state."""
    tessik.init()
    yield
    tessik.init()


@pytest.fixture
def write_wordlist(tmp_path):
    """Writes a word-list file (one entry per line) and returns its path as str."""
    def write(lines, name="words.txt"):
        path = tmp_path / name
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        return str(path)
    return write


@pytest.fixture
def write_router(tmp_path):
    """Writes a router state file and returns its path as str.

    ``state`` is either a nested list (written as JSON) or the raw file text.
    """
    def write(state, name="router.json"):
        path = tmp_path / name
        path.write_text(state if isinstance(state, str) else json.dumps(state), encoding="utf-8")
        return str(path)
    return write


def router_counts(fill):
    """A 32 x 32 x 32 router state whose count at [a][b][c] is fill(a, b, c)."""
    return [[[fill(a, b, c) for c in range(32)] for b in range(32)] for a in range(32)]


@pytest.fixture
def make_router(write_router):
    """Writes a full-size router state built by ``router_counts``."""
    def make(fill, name="router.json"):
        return write_router(router_counts(fill), name)
    return make
