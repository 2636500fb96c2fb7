#!/usr/bin/env bash
# Runs one libFuzzer harness for a while, niced and with a single worker.
#   fuzz/run.sh decompress|roundtrip SECONDS [BUILD_DIR] [WORK_DIR]
# The working corpus grows in WORK_DIR/corpus-NAME (seeded from fuzz/corpus/NAME);
# crash inputs land in WORK_DIR/artifacts-NAME/. The last lines of the log
# give the executions (stat::number_of_executed_units) and any finding.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
name="$1"
seconds="$2"
build="${3:-/tmp/tessik-fuzz-build}"
work="${4:-/tmp/tessik-fuzz-work}"
mkdir -p "$work/corpus-$name" "$work/artifacts-$name"
# Seeds are stored under their SHA-1, as libFuzzer names corpus files, so
# refreshed seeds join the working corpus and unchanged ones are not doubled.
for seed in "$repo/fuzz/corpus/$name/"*; do
  cp "$seed" "$work/corpus-$name/$(sha1sum <"$seed" | cut -c1-40)"
done
rc=0
nice -n 10 "$build/fuzz_$name" "$work/corpus-$name" \
  -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts-$name/" >"$work/fuzz-$name.log" 2>&1 || rc=$?
grep -E "^(stat::|==|SUMMARY|Done )|ERROR|Test unit written" "$work/fuzz-$name.log" || true
exit "$rc"
