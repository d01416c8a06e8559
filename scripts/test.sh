#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: all labels in the Release build, the unit
# tests again under ASan+UBSan, the concurrency tests under TSan, and a short run of each fuzz target.
# Tests that need root or a missing tool skip with the reason; run as root to run them all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
t0=$SECONDS

step() { echo; echo "=== $* ($((SECONDS - t0)) s)"; }

step "release build"
bash scripts/build.sh release
step "release tests: unit peer netns docker"
ctest --test-dir build/release --output-on-failure -j"$jobs" -L 'unit|peer|netns|docker'

step "ASan+UBSan build"
bash scripts/build.sh asan
step "ASan+UBSan tests: unit"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" -L unit

step "TSan build"
bash scripts/build.sh tsan nk_tsan_tests
step "TSan tests"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L tsan

if compgen -G "fuzz/*/CMakeLists.txt" >/dev/null; then
  # 30 s per target, as many at once as there are cores: with seven and more targets the run stays
  # within a few minutes on two cores. NK_FUZZ_SECONDS sets another time.
  step "fuzz targets: short runs"
  bash scripts/fuzz.sh "${NK_FUZZ_SECONDS:-30}"
fi
step "all tests passed"
