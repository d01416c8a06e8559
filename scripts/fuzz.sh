#!/usr/bin/env bash
# scripts/fuzz.sh [seconds]: builds every libFuzzer target with clang and runs each for the given
# time (default 60) on its seed corpus in fuzz/<target>/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
bash scripts/build.sh fuzz
for dir in fuzz/*/; do
  name=$(basename "$dir")
  bin=build/fuzz/fuzz/$name/fuzz_$name
  [ -x "$bin" ] || continue
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  [ -d "$dir/corpus" ] && cp -r "$dir/corpus/." "$work/"
  echo "fuzzing $name for $secs s"
  "$bin" -max_total_time="$secs" -print_final_stats=1 "$work" 2>&1 | tail -n 12
done
