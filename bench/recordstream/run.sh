#!/usr/bin/env bash
# bench/recordstream/run.sh [seconds]: builds the record stream benchmark and the Go peer in
# build/release and prints both sides' messages per second and the ratios, pinned to one core.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/build.sh release bench_recordstream gob_peer >/dev/null
exec taskset -c "${NK_BENCH_CPU:-0}" build/release/bench/recordstream/bench_recordstream "${1:-2}"
