#!/usr/bin/env bash
# bench/agent/binary_footprint.sh [IDLE_S] [RUNS] [connected|unconnected]: the real `nodekeep`
# binary, idle for IDLE_S seconds (default 60), RUNS times (default 3): connected to the Go fake
# controller over TLS (its counting mode; the default), or unconnected, its controller address a
# closed loopback port (it keeps retrying, as an agent whose controller is away). Prints per run
# the agent's CPU time over the idle span as a share of one core, and its resident (RSS),
# proportional (PSS) and anonymous memory at the end, from /proc/PID/smaps_rollup, then where the
# resident pages lie (the binary's own file, shared libraries, the heap, other anonymous mappings)
# and its thread count. The agent runs as installed: file log at info level, console at warnings,
# no kernel module (kernel: false), health checks on a free loopback port.
#
#   bash scripts/build.sh release nodekeep fake_controller && bash bench/agent/binary_footprint.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
# The agent changes firewall and bridge state as it starts: it runs in a network namespace of its
# own, with the fake controller beside it on that namespace's loopback.
if [[ -z ${NK_FOOTPRINT_NETNS:-} ]]; then
  exec env NK_FOOTPRINT_NETNS=1 unshare --net bash "$0" "$@"
fi
ip link set lo up
idle=${1:-60}
runs=${2:-3}
mode=${3:-connected}
[[ $mode == connected || $mode == unconnected ]] || { echo "mode: connected or unconnected" >&2; exit 2; }
dir=${NK_BUILD_DIR:-build/release}
agent=$(realpath "$dir/src/nodekeep/nodekeep")
fake=$(realpath "$dir/testing/bin/fake_controller")
work=$(mktemp -d)
ctl=""
run=""
pid=""
hold=""
cleanup() {
  [[ -n $run ]] && kill -TERM "$pid" "$run" 2>/dev/null && wait "$run" 2>/dev/null
  [[ -n $ctl ]] && kill "$ctl" 2>/dev/null && wait "$ctl" 2>/dev/null
  [[ -n $hold ]] && kill "$hold" 2>/dev/null
  [[ -n ${NK_KEEP:-} ]] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT

"$fake" certs "$work" >/dev/null
mkfifo "$work/ctl.in"
sleep infinity >"$work/ctl.in" &
hold=$!
"$fake" serve -certs "$work" -mode count <"$work/ctl.in" >>"$work/ctl.out" 2>&1 &
ctl=$!
for _ in $(seq 100); do
  port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$work/ctl.out")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { echo "fake controller did not start" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
health=$(free_port)
# Unconnected: a port nothing listens on (bound once to learn a free one, then closed).
[[ $mode == unconnected ]] && port=$(free_port)

mib() { awk -v k="$1:" '$1 == k {printf "%.1f", $2 / 1024}' "$work/rollup"; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

for r in $(seq "$runs"); do
  inst="$work/install-$r"
  mkdir -p "$inst"
  cp "$work/ca.crt" "$inst/cacert.crt"
  cat >"$inst/config.yaml" <<EOF
parapet_address: "127.0.0.1:$port"
public_ip_source: none
kernel: false
listen_port_health: $health
console_log_level: WARN
file_log_level: INFO
EOF
  cmd=(setsid "$agent" --dir "$inst")
  # The agent reads process 1's namespaces; where they are hidden it gets a PID namespace of its own.
  if ! stat -L /proc/1/ns/pid >/dev/null 2>&1; then
    cmd=(setsid unshare --pid --fork --mount-proc --kill-child=TERM "$agent" --dir "$inst")
  fi
  : >"$work/ctl.out"
  SORVEL_DIR=$inst "${cmd[@]}" >"$inst/console.out" 2>&1 &
  run=$!
  pid=$run
  if [[ ${cmd[1]} == unshare ]]; then
    for _ in $(seq 50); do
      pid=$(cat "/proc/$run/task/$run/children" 2>/dev/null | awk '{print $1}')
      [[ -n $pid ]] && break
      sleep 0.1
    done
  fi
  # Connected: the resync is done once the controller has counted HostInfo, the request and its
  # end; then a few seconds for start-up work to settle. Unconnected: the agent has started once
  # its health port answers; the same few seconds after that.
  for _ in $(seq 200); do
    if [[ $mode == connected ]]; then
      (($(grep -c '"ev":"count"' "$work/ctl.out" 2>/dev/null) >= 3)) && break
    else
      (echo >"/dev/tcp/127.0.0.1/$health") 2>/dev/null && break
    fi
    sleep 0.1
  done
  sleep 5
  t0=$(ticks "$pid")
  s0=$(date +%s.%N)
  sleep "$idle"
  t1=$(ticks "$pid")
  s1=$(date +%s.%N)
  rollup=/proc/$pid/smaps_rollup
  cp "$rollup" "$work/rollup"
  # Where the resident pages are: the binary's own file, shared libraries, the heap, other
  # anonymous mappings (thread stacks, allocator tables), and the number of threads.
  where=$(python3 - "/proc/$pid/smaps" "$agent" <<'PY'
import re, sys
kib = {"binary": 0, "libraries": 0, "heap": 0, "other anonymous": 0}
name = ""
for line in open(sys.argv[1]):
    if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
        f = line.split()
        name = f[5] if len(f) > 5 else ""
    elif line.startswith("Rss:"):
        k = ("binary" if name == sys.argv[2] else "heap" if name == "[heap]"
             else "libraries" if name.startswith("/") else "other anonymous")
        kib[k] += int(line.split()[1])
print(", ".join(f"{k} {v / 1024:.1f}" for k, v in kib.items()))
PY
)
  threads=$(ls "/proc/$pid/task" | wc -l)
  cpu=$(python3 -c "print(f'{($t1 - $t0) / $hz / ($s1 - $s0) * 100:.2f}')")
  printf 'run %d: idle %ds %s: CPU %s%% of one core; RSS %.1f MiB, PSS %.1f MiB, anonymous %.1f MiB (load %s)\n' \
    "$r" "$idle" "$mode" "$cpu" "$(mib Rss)" "$(mib Pss)" "$(mib Anonymous)" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '  resident MiB: %s; %d threads\n' "$where" "$threads"
  kill -TERM "$pid"  # the agent itself (unshare waits for it)
  wait "$run" || true
  run=""
done
kill "$hold" 2>/dev/null || true
