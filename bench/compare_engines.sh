#!/usr/bin/env bash
# Wall-clock speeds of several engine_bench builds, run one after another on
# each file in one go so that all see the same load (best of ROUNDS per file),
# with each build's speed as a multiple of the first build's.
#   bench/compare_engines.sh [-r ROUNDS] [-l LEVEL] FIRST_BUILD OTHER_BUILD... [-- FILE...]
# Default files: the dev corpus; default level 1 (builds before engine_bench
# took a level time level 1 whatever -l says).
set -euo pipefail
rounds=3
level=1
while [ "${1:-}" = "-r" ] || [ "${1:-}" = "-l" ]; do
  if [ "$1" = "-r" ]; then rounds="$2"; else level="$2"; fi
  shift 2
done
builds=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do builds+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
if [ "$#" -eq 0 ]; then
  set -- "$(dirname "$0")"/../../shared/corpus/dev/*.txt
fi
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
for f in "$@"; do
  for b in "${builds[@]}"; do
    printf '%s\t%s\t%s\t%s\n' "$(basename "$f")" "$(stat -c %s "$f")" "$b" "$("$b" "$f" "$rounds" "$level")" >>"$out"
  done
done
python3 - "$out" "${builds[@]}" <<'PY'
import re, sys
path, builds = sys.argv[1], sys.argv[2:]
rows = [line.rstrip("\n").split("\t") for line in open(path)]
speed = {}
for name, size, build, line in rows:
    c, d = (float(re.search(k + r" ([0-9.]+) MB/s", line).group(1)) for k in ("compress", "decompress"))
    speed[(name, build)] = (int(size), c, d)
files = list(dict.fromkeys(r[0] for r in rows))
print("file".ljust(34) + "".join(f"{b[-24:]:>28s}" for b in builds))
total = {b: [0, 0.0, 0.0] for b in builds}
for name in files:
    cells = []
    base = speed[(name, builds[0])]
    for b in builds:
        size, c, d = speed[(name, b)]
        total[b][0] += size
        total[b][1] += size / c
        total[b][2] += size / d
        cells.append(f"{c:6.1f} x{c / base[1]:.2f} {d:6.1f} x{d / base[2]:.2f}")
    print(name[:33].ljust(34) + "".join(f"{cell:>28s}" for cell in cells))
base = total[builds[0]]
cells = []
for b in builds:
    size, tc, td = total[b]
    cells.append(f"{size / tc:6.1f} x{base[1] / tc:.2f} {size / td:6.1f} x{base[2] / td:.2f}")
print("all files".ljust(34) + "".join(f"{cell:>28s}" for cell in cells))
print("(compress MB/s, ratio to the first build, decompress MB/s, ratio)")
PY
