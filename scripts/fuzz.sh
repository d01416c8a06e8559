#!/usr/bin/env bash
# scripts/fuzz.sh [total-seconds]      runs every libFuzzer target, all within the given wall time
#                                      (default 150), as many at once as there are cores
# scripts/fuzz.sh <target> <seconds>   runs one target (e.g. recordstream) for as long as asked
# Targets build in the ASan+UBSan tree (build/asan) and run on a copy of their seed corpus
# fuzz/<target>/corpus. A finding fails the run; its input is kept in build/asan/fuzz-findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
names=()
if [[ $# -ge 2 ]]; then
  [ -f "fuzz/$1/CMakeLists.txt" ] || { echo "no fuzz target $1" >&2; exit 2; }
  names=("$1"); secs=$2
else
  for dir in fuzz/*/; do
    [ -f "$dir/CMakeLists.txt" ] && names+=("$(basename "$dir")")
  done
  [ ${#names[@]} -gt 0 ] || exit 0
fi
jobs=$(nproc)
if [[ $# -lt 2 ]]; then
  # Rounds of `jobs` targets at once share the budget; each run also spends a second or two
  # loading its corpus, which the 5 s held back per round covers.
  budget=${1:-150}
  rounds=$(( (${#names[@]} + jobs - 1) / jobs ))
  secs=$(( budget / rounds - 5 ))
  (( secs >= 5 )) || secs=5
fi
bash scripts/build.sh asan "${names[@]/#/fuzz_}"

out=build/asan/fuzz-runs
mkdir -p build/asan/fuzz-findings "$out/logs"
start() {
  local name=$1 work=$out/corpus/$1
  mkdir -p "$work"
  [ -d "fuzz/$name/corpus" ] && cp -r "fuzz/$name/corpus/." "$work/"
  "build/asan/fuzz/$name/fuzz_$name" -max_total_time="$secs" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="build/asan/fuzz-findings/$name-" "$work" >"$out/logs/$name.log" 2>&1
}

failed=()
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
        "$out/logs/$name.log" | sed "s/^/$name: /"
    else
      failed+=("$name")
      echo "=== $name: finding (input in build/asan/fuzz-findings/)"
      tail -n 60 "$out/logs/$name.log"
    fi
  done
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz findings in: ${failed[*]}"
  exit 1
fi
