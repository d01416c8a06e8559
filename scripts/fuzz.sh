#!/usr/bin/env bash
# scripts/fuzz.sh [seconds]: builds every libFuzzer target with clang and runs each for the given
# time (default 60) on a copy of its seed corpus fuzz/<target>/corpus, as many at once as there are
# cores. A finding fails the run; its input is kept in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
names=()
for dir in fuzz/*/; do
  [ -f "$dir/CMakeLists.txt" ] && names+=("$(basename "$dir")")
done
[ ${#names[@]} -gt 0 ] || exit 0
bash scripts/build.sh fuzz "${names[@]/#/fuzz_}"

mkdir -p build/fuzz/findings build/fuzz/logs
start() {
  local name=$1 work=build/fuzz/corpus/$1
  mkdir -p "$work"
  [ -d "fuzz/$name/corpus" ] && cp -r "fuzz/$name/corpus/." "$work/"
  "build/fuzz/fuzz/$name/fuzz_$name" -max_total_time="$secs" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/findings/$name-" "$work" >"build/fuzz/logs/$name.log" 2>&1
}

failed=()
jobs=$(nproc)
for ((i = 0; i < ${#names[@]}; i += jobs)); do
  batch=("${names[@]:i:jobs}")
  pids=()
  echo "fuzzing ${batch[*]} for $secs s"
  for name in "${batch[@]}"; do
    start "$name" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    name=${batch[j]}
    if wait "${pids[j]}"; then
      grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' \
        "build/fuzz/logs/$name.log" | sed "s/^/$name: /"
    else
      failed+=("$name")
      echo "=== $name: finding (input in build/fuzz/findings/)"
      tail -n 60 "build/fuzz/logs/$name.log"
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]}"
  exit 1
fi
