#!/usr/bin/env bash
# Runs the whole test suite: installs the module with its test extras, builds
# and runs the C++ unit tests (ctest), then the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."

python -m pip install --quiet --disable-pip-version-check ".[test]"

cmake -S . -B build/cpp-tests -DTESSIK_BUILD_TESTS=ON -DTESSIK_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/cpp-tests -j2
ctest --test-dir build/cpp-tests --output-on-failure

python -m pytest -q -p no:cacheprovider tests "$@"
