"""Shared fixtures for the tessik test suite (which drives the installed module)."""

import json
import os
from pathlib import Path

import pytest
import tessik
from hypothesis import settings

REPO_ROOT = Path(__file__).resolve().parent.parent
# The development corpus lies in shared/ beside the repository; TESSIK_CORPUS
# names another place for it (a worktree kept elsewhere).
CORPUS_DIR = Path(os.environ.get("TESSIK_CORPUS") or REPO_ROOT.parent / "shared" / "corpus")
DEV_DIR = CORPUS_DIR / "dev"

settings.register_profile("tessik", max_examples=200, deadline=None)
settings.load_profile("tessik")

DEV_FILES = sorted(DEV_DIR.glob("*.txt")) if DEV_DIR.is_dir() else []
# Excerpts of the training corpus that every clone carries (tests/data/SOURCES.md).
DATA_DIR = Path(__file__).resolve().parent / "data"
DATA_FILES = sorted((DATA_DIR / "corpus").glob("*.txt"))


# Where the development corpus is absent (a clean clone), the tests of real
# text run on the vendored excerpts instead of skipping.
TEXT_FILES = DEV_FILES or DATA_FILES


@pytest.fixture(params=TEXT_FILES, ids=lambda p: p.name)
def dev_file(request):
    """Each text file of the development corpus in turn (the vendored excerpts without it)."""
    return request.param


@pytest.fixture(scope="session")
def dev_texts():
    """All development corpus files (the vendored excerpts without it) decoded as UTF-8."""
    return [p.read_text(encoding="utf-8") for p in TEXT_FILES]


@pytest.fixture(scope="session")
def real_texts():
    """The vendored excerpts and, when present, the development corpus, as str."""
    return [p.read_text(encoding="utf-8") for p in DATA_FILES + DEV_FILES]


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
