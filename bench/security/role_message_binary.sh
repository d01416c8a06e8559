#!/usr/bin/env bash
# bench/security/role_message_binary.sh [ACCOUNTS] [AFTER_S]: the real `nodekeep` binary connected
# to the Go fake controller over TLS, which sends one role naming ACCOUNTS service accounts
# (default 4,000,000: a value of about 51 MB) and then a small role "after". Samples the agent's
# VmHWM and VmRSS from /proc every 0.2 s, prints the peak, the RSS AFTER_S seconds (default 25)
# after the role "after" was filed, and whether the health check answered meanwhile. The agent runs
# as installed (file log at info, console at warnings, no kernel module), as
# bench/agent/binary_footprint.sh starts it.
#
#   bash scripts/build.sh release nodekeep fake_controller && bash bench/security/role_message_binary.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ -z ${NK_FOOTPRINT_NETNS:-} ]]; then
  exec env NK_FOOTPRINT_NETNS=1 unshare --net bash "$0" "$@"
fi
ip link set lo up
accounts=${1:-4000000}
after=${2:-25}
dir=${NK_BUILD_DIR:-build/release}
agent=$(realpath "$dir/src/nodekeep/nodekeep")
fake=$(realpath "$dir/testing/bin/fake_controller")
work=$(mktemp -d)
ctl="" run="" pid="" hold=""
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
health=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

inst="$work/install"
mkdir -p "$inst"
cp "$work/ca.crt" "$inst/cacert.crt"
cat >"$inst/config.yaml" <<CFG
parapet_address: "127.0.0.1:$port"
public_ip_source: none
kernel: false
listen_port_health: $health
console_log_level: WARN
file_log_level: INFO
CFG
cmd=(setsid "$agent" --dir "$inst")
if ! stat -L /proc/1/ns/pid >/dev/null 2>&1; then
  cmd=(setsid unshare --pid --fork --mount-proc --kill-child=TERM "$agent" --dir "$inst")
fi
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
for _ in $(seq 200); do
  (($(grep -c '"ev":"count"' "$work/ctl.out" 2>/dev/null) >= 3)) && break
  sleep 0.1
done
sleep 3
kib() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$pid/status"; }
healthy() { curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$health/" || true; }
echo "before: RSS $(($(kib VmRSS) / 1024)) MiB, health $(healthy)"

echo "security accounts:$accounts" >"$work/ctl.in"
t0=$(date +%s.%N)
filed=""
for _ in $(seq 1500); do  # up to 300 s
  if grep -rqs 'r-after' --include='*.log' "$inst"; then
    filed=$(date +%s.%N)
    break
  fi
  sleep 0.2
done
[[ -n $filed ]] || echo "the role \"after\" was not seen in the log" >&2
printf 'role "after" filed %.1f s after the send; peak so far %d MiB, RSS %d MiB, health %s\n' \
  "$(python3 -c "print(${filed:-$t0} - $t0)")" "$(($(kib VmHWM) / 1024))" "$(($(kib VmRSS) / 1024))" "$(healthy)"
sleep "$after"
echo "accounts $accounts: peak (VmHWM) $(($(kib VmHWM) / 1024)) MiB; RSS ${after} s later $(($(kib VmRSS) / 1024)) MiB; health $(healthy)"
