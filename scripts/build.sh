#!/usr/bin/env bash
# scripts/build.sh [release|debug|asan|tsan|fuzz] [ninja targets...]: configures and builds build/<kind>.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}; shift || true
case $kind in
  release) opts=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug)   opts=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DNK_SANITIZE=address -DNK_BENCH=OFF) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNK_SANITIZE=thread -DNK_BENCH=OFF) ;;
  fuzz)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DNK_FUZZ=ON -DNK_TESTS=OFF -DNK_BENCH=OFF
                 -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${opts[@]}" >/dev/null
cmake --build "build/$kind" ${1:+--target "$@"}
