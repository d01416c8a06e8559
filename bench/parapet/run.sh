#!/usr/bin/env bash
# bench/parapet/run.sh [seconds]: builds the controller-link benchmark and the Go fake controller
# (in build/release, or the build directory NK_BUILD_DIR names) and prints messages per second
# from the main queue to the controller over TLS beside a Go sender, and the latency of one record:
# first with a controller that only frames the stream (the senders' own speed), then with one that
# decodes it with encoding/gob.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -n ${NK_BUILD_DIR:-} ]]; then
  ninja -C "$NK_BUILD_DIR" -j3 bench_parapet fake_controller >/dev/null
  dir=$NK_BUILD_DIR
else
  bash scripts/build.sh release bench_parapet fake_controller >/dev/null
  dir=build/release
fi
fake=$(realpath "$dir")/testing/bin/fake_controller
"$dir/bench/parapet/bench_parapet" "${1:-2}" "$fake" sink
"$dir/bench/parapet/bench_parapet" "${1:-2}" "$fake" count
