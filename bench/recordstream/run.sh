#!/usr/bin/env bash
# bench/recordstream/run.sh [seconds]: builds the record stream benchmark and the Go peer (in
# build/release, or the build directory NK_BUILD_DIR names) and prints both sides' messages per
# second and the ratios, pinned to one core.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -n ${NK_BUILD_DIR:-} ]]; then
  ninja -C "$NK_BUILD_DIR" -j3 bench_recordstream gob_peer >/dev/null
  dir=$NK_BUILD_DIR
else
  bash scripts/build.sh release bench_recordstream gob_peer >/dev/null
  dir=build/release
fi
exec taskset -c "${NK_BENCH_CPU:-0}" "$dir/bench/recordstream/bench_recordstream" "${1:-2}" \
  "$dir/testing/bin/gob_peer"
