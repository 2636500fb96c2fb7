#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer, UndefinedBehavior-
# Sanitizer) into BUILD_DIR (default /tmp/tessik-fuzz-build).
#   apt-get install clang libclang-rt-14-dev   # once
#   fuzz/build.sh [BUILD_DIR]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-/tmp/tessik-fuzz-build}"
cxx="${CXX_FUZZ:-clang++}"
san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"

generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$repo" -B "$build/engine" "${generator[@]}" -DTESSIK_BUILD_MODULE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$san -fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build/engine" --target tessik_engine --parallel "$(nproc)" >/dev/null
for h in decompress roundtrip context mix word; do
  # shellcheck disable=SC2086
  "$cxx" -std=c++20 $san -fsanitize=fuzzer -I"$repo" -I"$build/engine/generated" \
    "$repo/fuzz/fuzz_$h.cpp" "$build/engine/libtessik_engine.a" -o "$build/fuzz_$h"
done
echo "$build/fuzz_decompress $build/fuzz_roundtrip $build/fuzz_context $build/fuzz_mix $build/fuzz_word"
