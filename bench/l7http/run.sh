#!/usr/bin/env bash
# bench/l7http/run.sh [seconds] [clients]: keep-alive GET load (64 clients by default) against the
# same backend directly, through this project's HTTP layer, and through HAProxy in HTTP mode
# (Debian's package, when installed; pass INSTALL_HAPROXY=1 to install it). Loopback only. Prints
# requests per second and p50/p99 per request for each; the layer's added latency is its p50/p99
# less the direct ones, and the server's processor time per request. Servers run on CPUS (default
# 2-3), the load on LOAD_CPUS (default 4-5). LAYER_B=<another build's bench_l7http> runs that
# build's layer beside ours (before and after in one run); RT=1 runs servers and load under
# `chrt -f 1` (steadier on a shared machine).
set -euo pipefail
cd "$(dirname "$0")/../.."
SECS=${1:-10}
CLIENTS=${2:-64}
CPUS=${CPUS:-2-3}
LOAD_CPUS=${LOAD_CPUS:-4-5}
if ! command -v haproxy >/dev/null && [ "${INSTALL_HAPROXY:-0}" = 1 ]; then
  apt-get install -y haproxy >/dev/null
fi
bash scripts/build.sh release bench_l7http >/dev/null
B=$PWD/build/release/bench/l7http/bench_l7http
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
rt=()
[ "${RT:-0}" = 1 ] && rt=(chrt -f 1)
start() { "${rt[@]}" taskset -c "$CPUS" "$@" >"$work/log.${#pids[@]}" 2>&1 & pids+=($!); }
waitport() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/$1) 2>/dev/null && return; sleep 0.05; done; }
base=$((20000 + RANDOM % 20000))
start "$B" backend $base
waitport $base
start "$B" layer $((base + 1)) $base
waitport $((base + 1))
if [ -n "${LAYER_B:-}" ]; then
  start "$LAYER_B" layer $((base + 3)) $base
  waitport $((base + 3))
  bpid=${pids[-1]}
fi
if command -v haproxy >/dev/null; then
  cat >"$work/haproxy.cfg" <<CFG
global
  nbthread ${THREADS:-2}
defaults
  mode http
  option http-keep-alive
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend f
  bind 127.0.0.1:$((base + 2))
  default_backend b
backend b
  http-reuse always
  server s 127.0.0.1:$base
CFG
  start haproxy -f "$work/haproxy.cfg" -db
  hpid=${pids[-1]}
  waitport $((base + 2))
fi
# The server's processor time per request (user + system, from /proc, over the load's whole run
# including its first second) is steadier than the rate on a loaded machine.
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
load() {
  local c0 out
  c0=$(cpu "$3")
  out=$("${rt[@]}" taskset -c "$LOAD_CPUS" "$B" load "$2" "$SECS" "$CLIENTS")
  awk -v name="$1" -v out="$out" -v ticks=$(($(cpu "$3") - c0)) -v hz="$(getconf CLK_TCK)" \
    -v secs="$SECS" 'BEGIN { split(out, f, " ");
      printf "%-10s %s | server CPU %.1f us/req\n", name, out, ticks / hz * 1e6 / (f[1] * (secs + 1)) }'
}
load direct $base "${pids[0]}"
load layer $((base + 1)) "${pids[1]}"
[ -n "${LAYER_B:-}" ] && load layer-B $((base + 3)) "$bpid"
command -v haproxy >/dev/null && load haproxy $((base + 2)) "$hpid"
exit 0
