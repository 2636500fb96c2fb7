"""The type stubs of the installed package, checked by mypy and by mypy.stubtest.

tests/typing/user_script.py uses every public name under ``mypy --strict`` and
is then run; tests/typing/rejected.py holds calls that fail at run time, which
mypy must reject line by line; stubtest compares every stub with the module
it describes (the allowlist says why each of its entries cannot be stated).
"""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

TYPING_DIR = Path(__file__).resolve().parent / "typing"
USER_SCRIPT = TYPING_DIR / "user_script.py"
REJECTED = TYPING_DIR / "rejected.py"
ALLOWLIST = TYPING_DIR / "stubtest_allowlist.txt"

# Under the sanitizers (TESSIK_SANITIZED) mypy would run with their runtime
# preloaded and check the same stubs again; the engine is not involved.
needs_mypy = pytest.mark.skipif(
    os.environ.get("TESSIK_SANITIZED") == "1" or importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed (or the run is sanitized)")


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs ``python -m MODULE ARGS`` away from the source tree (so that the installed package is
    what gets checked), with one mypy cache for the module; returns (exit status, output)."""
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(*args, module="mypy"):
        cache_args = ["--cache-dir", str(cache)] if module == "mypy" else []
        done = subprocess.run([sys.executable, "-m", module, *cache_args, *args], cwd=cache,
                              capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr
    return run


def public_modules():
    """``-m`` arguments for every module of the installed package except private ones without a
    stub (internal code that no stub refers to)."""
    package = Path(importlib.util.find_spec("tessik").origin).parent
    names = {path.stem for path in package.glob("*.py*") if path.suffix in (".py", ".pyi")}
    args = []
    for name in sorted(names):
        private = name.startswith("_") and not name.startswith("__")
        if private and not (package / f"{name}.pyi").exists():
            continue
        args += ["-m", "tessik" if name == "__init__" else f"tessik.{name}"]
    return args


@needs_mypy
@pytest.mark.parametrize("target", [[str(USER_SCRIPT)], "modules"], ids=["user-script", "stubs"])
def test_strict_mypy_is_clean(mypy, target):
    status, output = mypy("--strict", *(public_modules() if target == "modules" else target))
    assert status == 0, output


@needs_mypy
def test_mypy_rejects_each_wrong_call(mypy):
    expected = {}
    for number, line in enumerate(REJECTED.read_text(encoding="utf-8").splitlines(), 1):
        if "  # E: " in line:
            expected[number] = set(line.split("  # E: ")[1].split(", "))
    assert len(expected) > 10
    status, output = mypy("--strict", str(REJECTED))
    found = {}
    for match in re.finditer(rf"^{re.escape(str(REJECTED))}:(\d+): error: .*\[([a-z-]+)\]$", output, re.M):
        found.setdefault(int(match[1]), set()).add(match[2])
    assert status == 1
    assert found == expected, output


@needs_mypy
def test_stubtest_is_clean(mypy):
    status, output = mypy("tessik", "--allowlist", str(ALLOWLIST), module="mypy.stubtest")
    assert status == 0, output


def test_user_script_touches_every_public_name():
    import tessik

    source = USER_SCRIPT.read_text(encoding="utf-8")
    assert [name for name in tessik.__all__ if f"tessik.{name}" not in source] == []


def test_user_script_runs(tmp_path):
    done = subprocess.run([sys.executable, str(USER_SCRIPT)], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.endswith("ok\n")
