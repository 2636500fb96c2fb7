#!/usr/bin/env bash
# Runs the whole test suite on a machine that has only Python 3.11 or newer:
#
#   bash tests/run.sh [extra pytest arguments]
#
# 1. System packages: a C++ compiler, CMake 3.20 or newer and GoogleTest. As
#    root, missing ones are installed with apt-get; otherwise the command to
#    install them is printed (CMake alone can come from PyPI instead, into the
#    virtual environment).
# 2. A virtual environment (TESSIK_VENV, default .venv in the repository),
#    created with PYTHON (default python3) when absent, or when PYTHON names
#    another Python version than the one it has. It receives the build
#    requirements from pyproject.toml and the package with its test extra,
#    built incrementally in build/py-<interpreter>.
# 3. The C++ unit tests (ctest, built in build/cpp-tests), then the Python
#    tests (pytest, with the arguments given), spread over one worker process
#    per core by pytest-xdist (TESSIK_PYTEST_WORKERS sets another count; 0 runs
#    them in this process, as does -n 0 among the arguments).
#
# TESSIK_TESTS=python runs only the Python tests (CI uses that for the other
# Python versions; the C++ tests do not depend on the interpreter). Without
# GoogleTest the Python tests still run, and the command then fails, saying
# that the C++ tests did not run, so a green run always means both suites.
# Nothing reads standard input.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
suites="${TESSIK_TESTS:-all}"
case "$suites" in
  all | python) ;;
  *) echo "tests/run.sh: TESSIK_TESTS must be 'all' or 'python', not '$suites'" >&2; exit 2 ;;
esac
say() { echo "== $*"; }

# ------------------------------------------------------------ system packages
version_at_least() {  # version_at_least HAVE NEED: dotted versions
  [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n1)" = "$2" ]
}
cmake_ok() {
  local v
  v="$(cmake --version 2>/dev/null | sed -n '1s/^cmake version \([0-9.]*\).*/\1/p')" || return 1
  [ -n "$v" ] && version_at_least "$v" 3.20
}
compiler_ok() { command -v "${CXX:-c++}" >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1; }
gtest_ok() { [ -f /usr/include/gtest/gtest.h ] || [ -f /usr/local/include/gtest/gtest.h ]; }

missing=()
compiler_ok || missing+=(g++)
cmake_ok || missing+=(cmake)
if [ "$suites" = all ] && ! gtest_ok; then missing+=(libgtest-dev); fi
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    say "installing ${missing[*]} with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
  else
    system=("${missing[@]/cmake/}")  # CMake can come from PyPI, below
    read -r -a system <<<"${system[*]}"
    if [ "${#system[@]}" -gt 0 ]; then
      echo "tests/run.sh: not installed: ${system[*]} (this is not root, so nothing is installed); install with:" >&2
      echo "  sudo apt-get update && sudo apt-get install ${system[*]}" >&2
      echo "(or your system's packages for a C++20 compiler and GoogleTest)" >&2
    fi
  fi
fi
if ! compiler_ok; then
  echo "tests/run.sh: no C++ compiler, so the module cannot be built" >&2
  exit 1
fi
cpp_tests=no
if [ "$suites" = all ]; then
  if gtest_ok; then cpp_tests=yes; else cpp_tests=unavailable; fi
fi

# ----------------------------------------------------------- the Python side
venv="${TESSIK_VENV:-$repo/.venv}"
python="${PYTHON:-python3}"
py_version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
if ! want="$(py_version "$python")"; then
  echo "tests/run.sh: cannot run '$python' (set PYTHON to a Python 3.11 or newer)" >&2
  exit 1
fi
if ! version_at_least "$want" 3.11; then
  echo "tests/run.sh: '$python' is Python $want; tessik needs 3.11 or newer" >&2
  exit 1
fi
if [ -x "$venv/bin/python" ]; then
  have="$(py_version "$venv/bin/python" 2>/dev/null || echo broken)"
  if [ -n "${PYTHON:-}" ] && [ "$have" != "$want" ] || [ "$have" = broken ]; then
    say "recreating $venv (it has Python $have, $want wanted)"
    rm -rf "$venv"
  fi
fi
if [ ! -x "$venv/bin/python" ]; then
  say "creating $venv with $python (Python $want)"
  if ! "$python" -m venv "$venv"; then
    echo "tests/run.sh: '$python -m venv' failed (on Debian: apt-get install python3-venv)" >&2
    exit 1
  fi
fi
vpy="$venv/bin/python"
export PATH="$venv/bin:$PATH"
pip_install() { "$vpy" -m pip install --quiet --disable-pip-version-check "$@" </dev/null; }

# The build requirements are installed into the environment and the build
# runs without isolation, so that build/py-<interpreter> can be reused and a
# second run only recompiles what changed.
mapfile -t build_requires < <("$vpy" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))')
[ "${#build_requires[@]}" -gt 0 ] || { echo "tests/run.sh: no build requirements read from pyproject.toml" >&2; exit 1; }
extra=()
cmake_ok || extra+=("cmake>=3.20")
if ! command -v ninja >/dev/null 2>&1 && ! command -v make >/dev/null 2>&1; then extra+=(ninja); fi
say "installing the build requirements and tessik[test] into $venv"
pip_install "${build_requires[@]}" "${extra[@]}"
tag="$("$vpy" -c 'import sys; print(sys.implementation.cache_tag)')"
pip_install --no-build-isolation -C build-dir="build/py-$tag" ".[test]"

# ------------------------------------------------------------------ C++ tests
status=0
if [ "$cpp_tests" = yes ]; then
  say "C++ tests (ctest)"
  cmake -S . -B build/cpp-tests -DTESSIK_BUILD_TESTS=ON -DTESSIK_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release \
    -DPython_EXECUTABLE="$vpy" >/dev/null
  cmake --build build/cpp-tests --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
  ctest --test-dir build/cpp-tests --output-on-failure --no-tests=error \
    --parallel "${CTEST_PARALLEL_LEVEL:-$(nproc)}" || status=$?
fi

# --------------------------------------------------------------- Python tests
say "Python tests (pytest, Python $want)"
py_status=0
"$vpy" -m pytest -q -p no:cacheprovider -n "${TESSIK_PYTEST_WORKERS:-auto}" tests "$@" </dev/null || py_status=$?
if [ "$py_status" = 5 ]; then
  echo "tests/run.sh: pytest collected no tests (exit 5): the arguments select none, or tests/ is missing" >&2
  py_status=1
fi
[ "$py_status" = 0 ] || status=$py_status

if [ "$cpp_tests" = unavailable ]; then
  echo "tests/run.sh: the C++ tests did not run: GoogleTest (libgtest-dev) is not installed." >&2
  echo "  Install it (apt-get install libgtest-dev) or run only the Python tests with TESSIK_TESTS=python." >&2
  [ "$status" != 0 ] || status=1
fi
exit "$status"
