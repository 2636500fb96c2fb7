#!/usr/bin/env bash
# Runs the C++ unit tests and the Python test suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, in build directories of their own, without
# touching the normal install:
#   - build/sanitized/cpp: the C++ tests built with -DTESSIK_SANITIZE=ON, run by ctest;
#   - build/sanitized/venv: a venv holding the module built with -DTESSIK_SANITIZE=ON,
#     in which pytest runs the Python tests with the ASan runtime preloaded, on
#     up to 4 pytest-xdist workers (TESSIK_SANITIZED_WORKERS sets another count):
#     132 s in one process, 42 s on 4 (15 cores), 3.3 GB more memory at the peak.
# Exits non-zero on any test failure and on any sanitizer report, including
# reports from child processes that the tests start (they go to log files
# that are checked at the end).
#   bash tests/run_sanitized.sh [extra pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$(pwd)"
out="$repo/build/sanitized"
logs="$out/logs"
python="${PYTHON:-python3}"
mkdir -p "$out"
rm -rf "$logs"
mkdir -p "$logs"
# A process that grows past this resident size is stopped with a report: the
# sanitizers reserve too much address space for ulimit -v to work.
rss_limit="${TESSIK_SANITIZED_RSS_MB:-6144}"

if ! dpkg -s libgtest-dev >/dev/null 2>&1 && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi

echo "== C++ tests under ASan+UBSan"
cmake -S . -B "$out/cpp" -DTESSIK_SANITIZE=ON -DTESSIK_BUILD_TESTS=ON -DTESSIK_BUILD_MODULE=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out/cpp" -j2
status=0
ASAN_OPTIONS="detect_leaks=1:hard_rss_limit_mb=$rss_limit:log_path=$logs/cpp-asan" UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/cpp-ubsan" \
  ctest --test-dir "$out/cpp" --output-on-failure || status=$?

echo "== Python tests under ASan+UBSan"
if [ ! -x "$out/venv/bin/python" ]; then
  "$python" -m venv --system-site-packages "$out/venv"
fi
# The build requirements go into the environment, so that the build can run
# without isolation and reuse its build directory.
mapfile -t build_requires < <("$out/venv/bin/python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))')
"$out/venv/bin/python" -m pip install --quiet --disable-pip-version-check "${build_requires[@]}"
"$out/venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation \
  -C cmake.define.TESSIK_SANITIZE=ON -C cmake.build-type=RelWithDebInfo -C build-dir="$out/py" ".[test]"

# The ASan runtime must come first; libstdc++ is preloaded too so that its
# interceptor of C++ throws finds the real one (the interpreter itself does
# not link libstdc++).
preload="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)"
cores="$(nproc)"
workers="${TESSIK_SANITIZED_WORKERS:-$((cores < 4 ? cores : 4))}"
# Leak checking is off: the interpreter keeps much of its memory to the end.
LD_PRELOAD="$preload" TESSIK_SANITIZED=1 \
  ASAN_OPTIONS="detect_leaks=0:hard_rss_limit_mb=$rss_limit:log_path=$logs/py-asan" \
  UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/py-ubsan" \
  "$out/venv/bin/python" -m pytest -q -p no:cacheprovider -n "$workers" tests "$@" || status=$?

if compgen -G "$logs/*" >/dev/null; then
  echo "== sanitizer reports"
  for f in "$logs"/*; do
    echo "--- $f"
    head -c 20000 "$f"
  done
  echo "sanitizer reports found"
  exit 1
fi
exit "$status"
