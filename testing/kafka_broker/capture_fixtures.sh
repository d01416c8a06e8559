#!/usr/bin/env bash
# Captures the request frames kcat (librdkafka) sends to the fake broker, with the broker's answers,
# as the Kafka codec's golden fixtures: capture_fixtures.sh OUTDIR (tests/kafkawire/frames).
# Names: SCENARIO-NNN-KEY-VERSION.bin (a whole request frame) and .resp (the answer's body).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
py=python3
[[ -x /usr/bin/python3 ]] && py=/usr/bin/python3
old=(-X api.version.request=false -X broker.version.fallback=0.10.0.0)

run() {  # run SCENARIO BROKER-OPTIONS... -- KCAT-ARGS...
  local name=$1; shift
  "$py" "$here/fake_broker.py" "$tmp/$name" "$@" >/dev/null 2>&1
  for f in "$tmp/$name"/*; do cp "$f" "$out/$name-$(basename "$f")"; done
}

for z in none gzip snappy lz4; do
  for i in $(seq 1 20); do echo "key$i=value number $i of the $z batch, value number $i"; done |
    run "produce-$z" -- -P -t kw-topic -p 0 -K= -z "$z" -X linger.ms=200 "${old[@]}"
done
run consume --serve 3 -- -C -t kw-topic -p 0 -o beginning -e "${old[@]}"
run group --serve 3 -- -G kw-group -e -X auto.offset.reset=earliest "${old[@]}" kw-topic
