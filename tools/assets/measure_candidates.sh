#!/bin/sh
# Build the candidate word lists and measure them, each with several router
# corpora, on the dev set (the table in assets/README.md comes from this).
#
#   sh tools/assets/measure_candidates.sh [WORKDIR]
#
# Needs: python with tessik installed (built with the final phrase table) and
# wordfreq.  PYTHON may name the interpreter.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
W=${1:-/tmp/tessik-candidates}
PY=${PYTHON:-python3}
mkdir -p "$W"
B="$PY $HERE/build_wordlist.py"

$B --source train    --short 1:0 --out "$W/train.txt"
$B --source wordfreq --short 1:0 --out "$W/wordfreq.txt"
$B --source mix      --short 1:0 --out "$W/mix.txt"
$B --source mix      --short 1:0 --mix-train 0.3 --out "$W/mix-0.3.txt"
$B --source mix      --short 1:0 --mix-train 0.7 --out "$W/mix-0.7.txt"
$B --source mix      --short 1:0 --lang-weight 0.5 --out "$W/mix-lw0.5.txt"
$B --source mix      --short 1:0 --lang-weight 2 --out "$W/mix-lw2.txt"
$B --source mix      --short 1:0 --train-count first262144 --out "$W/mix-first256k.txt"
$B --source mix      --short 1:100000000 --out "$W/mix-letters.txt"
$B --source mix      --short 1:0 --block rare --out "$W/mix-noblock.txt"

$PY "$HERE/measure_assets.py" \
    --wordlist "train=$W/train.txt" \
    --wordlist "wordfreq=$W/wordfreq.txt" \
    --wordlist "mix=$W/mix.txt" \
    --wordlist "mix 0.3=$W/mix-0.3.txt" \
    --wordlist "mix 0.7=$W/mix-0.7.txt" \
    --wordlist "mix lw 0.5=$W/mix-lw0.5.txt" \
    --wordlist "mix lw 2=$W/mix-lw2.txt" \
    --wordlist "mix first256k=$W/mix-first256k.txt" \
    --wordlist "mix +letters=$W/mix-letters.txt" \
    --wordlist "mix rare block=$W/mix-noblock.txt" \
    --router "ones=-" \
    --router "all=*" \
    --router "all interleaved=~4096:*" \
    --router "en novels=en-novel-*" \
    --table "$W/table.md" --json "$W/results.json"
