#!/usr/bin/env bash
# Instructions per input byte of the engine's compress and decompress calls
# (callgrind, which counts instructions and so does not depend on the load
# of the machine), summed over the files given (default: the dev corpus).
#   bench/callgrind.sh ENGINE_BENCH [FILE...]
# Counts the calls tessik::compress_text and tessik::decompress_text (CG_NAMESPACE= for
# builds before the tessik namespace, CG_SUFFIX=_adaptive_moe
# for builds older than CodecEngine). ENGINE_BENCH is a build of bench/engine_bench.cpp
# (cmake -DTESSIK_BUILD_BENCH=ON ...; cmake --build ... --target engine_bench).
set -euo pipefail
bin="$1"
shift
if [ "$#" -eq 0 ]; then
  set -- "$(dirname "$0")"/../../shared/corpus/dev/*.txt
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
bytes=0
declare -A total=([compress]=0 [decompress]=0)
for f in "$@"; do
  bytes=$((bytes + $(stat -c %s "$f")))
  for op in compress decompress; do
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" "--toggle-collect=${CG_NAMESPACE-tessik::}${op}${CG_SUFFIX:-_text}*" \
      "$bin" "$f" 1 >/dev/null 2>"$out/log"
    ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out/log")
    total[$op]=$((total[$op] + ir))
  done
done
for op in compress decompress; do
  awk -v op="$op" -v ir="${total[$op]}" -v b="$bytes" 'BEGIN { printf "%-10s %8.1f instructions/byte (%d bytes)\n", op, ir / b, b }'
done
