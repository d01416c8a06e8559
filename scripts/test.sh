#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: all labels in the Release build, the unit
# tests again under ASan+UBSan, the concurrency tests under TSan, and a short run of each fuzz target
# (built in the ASan+UBSan tree). Tests that need root or a missing tool skip with the reason; run as
# root to run them all. Each stage's time is printed as it ends and again at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
export NK_CI=ON
jobs=$(nproc)
# Two CTest slots per CPU: a CPU-bound test takes two, one that mostly waits on the kernel (netns,
# docker) one (see _nk_test_register in cmake/Nodekeep.cmake).
slots=$((2 * jobs))
t0=$SECONDS
stage_names=() stage_secs=()
stage=""; stage_t=$SECONDS

step() {
  if [[ -n $stage ]]; then
    stage_names+=("$stage"); stage_secs+=($((SECONDS - stage_t)))
    echo "=== $stage: $((SECONDS - stage_t)) s"
  fi
  stage=$1; stage_t=$SECONDS
  [[ -n $stage ]] && { echo; echo "=== $stage (at $((SECONDS - t0)) s)"; }
  return 0
}
summary() {
  local rc=$?
  # The sanitizer builds in the background end with the run.
  # (only while it runs: bash's own job table says so; its number may since belong to another)
  [[ -n ${builds_pid:-} && -n $(jobs -rp) ]] && { kill -- -"$builds_pid" 2>/dev/null || true; }
  [[ -n $stage ]] && step ""
  echo; echo "=== stage times (total $((SECONDS - t0)) s, $jobs CPUs)"
  for i in "${!stage_names[@]}"; do
    printf '%6d s  %s\n' "${stage_secs[i]}" "${stage_names[i]}"
  done
  ((rc == 0)) && echo "=== all tests passed" || echo "=== FAILED (status $rc) in: ${stage_names[-1]}"
}
trap summary EXIT

step "install"
bash scripts/install-deps.sh

# Waits for a sanitizer tree that scripts/sanitizer-builds.sh builds in the background; on its
# failure shows the end of its output.
wait_tree() {  # kind
  while [[ ! -f build/$1.status ]]; do
    [[ -n $(jobs -rp) ]] || break  # ended without a status
    sleep 1
  done
  local rc
  rc=$(cat "build/$1.status" 2>/dev/null || echo "none")
  grep -h '^built in' "build/$1.log" || true
  if [[ $rc != 0 ]]; then
    tail -n 100 "build/$1.log" || true
    echo "=== the $1 build failed (status $rc): its whole output is in build/$1.log"
    return 1
  fi
}

step "release build"
bash scripts/build.sh release
# The sanitizer trees build beside the release tests, at the lowest priority: a test stage leaves a
# third or more of the CPU idle (tests waiting on the kernel, on peers and on timers), which the
# builds take up without slowing the tests (a waking test thread preempts them).
rm -f build/asan.status build/tsan.status build/asan.log build/tsan.log
setsid bash scripts/sanitizer-builds.sh &
builds_pid=$!
step "release tests: unit peer netns docker (the sanitizer trees building beside them)"
ctest --test-dir build/release --output-on-failure -j"$slots" -L 'unit|peer|netns|docker'

step "ASan+UBSan build (clang): unit tests and fuzz targets, what is left of it"
wait_tree asan
step "ASan+UBSan tests: unit"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$slots" -L unit

if compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  # All targets together within NK_FUZZ_BUDGET seconds (default 90). Longer runs of one target:
  # bash scripts/fuzz.sh <target> <seconds>.
  step "fuzz targets: short runs"
  bash scripts/fuzz.sh "${NK_FUZZ_BUDGET:-90}"
fi

step "TSan build: what is left of it"
wait_tree tsan
step "TSan tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt" \
  ctest --test-dir build/tsan --output-on-failure -j"$slots" -L tsan
