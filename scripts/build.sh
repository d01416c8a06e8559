#!/usr/bin/env bash
# scripts/build.sh [release|debug|asan|tsan] [ninja targets...]: configures and builds build/<kind>.
# asan is the clang ASan+UBSan tree, which also holds the fuzz targets (target nk_fuzz_targets);
# tsan is the clang TSan tree (clang compiles this code in about half the time g++ takes).
# NK_CI=ON (set by scripts/test.sh) builds in unity batches with line tables only.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}; shift || true
case $kind in
  release) opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug)   opts=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DNK_SANITIZE=address -DNK_BENCH=OFF
                 -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNK_SANITIZE=thread -DNK_BENCH=OFF
                 -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${opts[@]}" -DNK_CI="${NK_CI:-OFF}" >/dev/null
cmake --build "build/$kind" ${1:+--target "$@"}
