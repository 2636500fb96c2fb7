#!/usr/bin/env bash
# A short run of every libFuzzer harness, side by side, for CI:
#   fuzz/smoke.sh [SECONDS]   (default 60 per harness)
# As root, clang and its fuzzer runtime are installed with apt-get when
# missing (otherwise the command is printed). The harnesses are built into
# build/fuzz and start from the seeds in fuzz/corpus/ in a fresh working
# corpus under build/fuzz-work; any finding fails the run, and its input is
# left in build/fuzz-work/artifacts-NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="$(pwd)/build/fuzz"
work="$(pwd)/build/fuzz-work"
harnesses=(decompress roundtrip context mix word)

fuzzer_links() {
  command -v "${CXX_FUZZ:-clang++}" >/dev/null 2>&1 || return 1
  local probe
  probe="$(mktemp -d)"
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$probe/p.cpp"
  "${CXX_FUZZ:-clang++}" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1
  local rc=$?
  rm -rf "$probe"
  return $rc
}
if ! fuzzer_links; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "== fuzz/smoke.sh: installing clang and libclang-rt-14-dev with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq </dev/null
    apt-get install -y -qq --no-install-recommends clang libclang-rt-14-dev </dev/null >/dev/null
  fi
  if ! fuzzer_links; then
    echo "fuzz/smoke.sh: clang++ cannot link a libFuzzer harness; install: apt-get install clang libclang-rt-14-dev" >&2
    exit 1
  fi
fi
bash fuzz/build.sh "$build" >/dev/null
rm -rf "$work"
mkdir -p "$work"
pids=()
for h in "${harnesses[@]}"; do
  bash fuzz/run.sh "$h" "$seconds" "$build" "$work" >"$work/$h.summary" 2>&1 &
  pids+=($!)
done
status=0
for k in "${!harnesses[@]}"; do
  h="${harnesses[$k]}"
  rc=0
  wait "${pids[$k]}" || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$h.summary")"
  if [ "$rc" = 0 ]; then
    echo "== fuzz_$h: ${runs:-?} inputs in $seconds s, no finding"
  else
    echo "== fuzz_$h: FAILED (exit $rc); log $work/fuzz-$h.log, inputs in $work/artifacts-$h/"
    cat "$work/$h.summary"
    status=1
  fi
done
exit "$status"
