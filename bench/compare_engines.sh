#!/usr/bin/env bash
# Wall-clock ratio of two engine_bench builds, run alternately on the same
# files in one go so that both see the same load (best of ROUNDS per file).
#   bench/compare_engines.sh OLD_ENGINE_BENCH NEW_ENGINE_BENCH [ROUNDS] [FILE...]
set -euo pipefail
old="$1" new="$2"
rounds="${3:-5}"
shift 3 || shift $#
if [ "$#" -eq 0 ]; then
  set -- "$(dirname "$0")"/../../shared/corpus/dev/*.txt
fi
for f in "$@"; do
  o=$("$old" "$f" "$rounds")
  n=$("$new" "$f" "$rounds")
  python3 - "$(basename "$f")" "$o" "$n" <<'PY'
import re, sys
name, old, new = sys.argv[1:]
def speeds(line):
    return [float(re.search(k + r" ([0-9.]+) MB/s", line).group(1)) for k in ("compress", "decompress")]
(oc, od), (nc, nd) = speeds(old), speeds(new)
print(f"{name[:40]:40s} compress {oc:6.1f} -> {nc:6.1f} MB/s (x{nc / oc:.2f})   decompress {od:6.1f} -> {nd:6.1f} MB/s (x{nd / od:.2f})")
PY
done
