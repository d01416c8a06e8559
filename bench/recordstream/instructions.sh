#!/usr/bin/env bash
# bench/recordstream/instructions.sh [build dir] [rounds]: instructions per message of our encoder
# and decoder, counted by callgrind (steady on a loaded machine, unlike messages per second).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build/release}/bench/recordstream/bench_recordstream
rounds=${2:-20}
count() {  # instructions of: bench_recordstream count $1 $2
  local out
  out=$(mktemp)
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" count "$1" "$2" 2>"$out" >/dev/null
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$out"
  rm -f "$out"
}
enc=$(( ($(count encode "$rounds") - $(count encode 0)) / (rounds * 1100) ))
dec=$(( ($(count decode "$rounds") - $(count decode 0)) / (rounds * 50 * 1100) ))
echo "instructions per message: encode $enc   decode $dec"
