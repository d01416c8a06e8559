#!/usr/bin/env bash
# bench/relay/run.sh [MiB] [cps-seconds]: the relay benchmark (root). Three network namespaces,
# client -> relay -> server over veth pairs; in one run, side by side: direct TCP (the relay
# namespace forwarding packets), this project's plain splice relay, its TLS pair (TCP in, mutual
# TLS between two relays, TCP out; P-256 certificates from a throw-away CA), a Go relay, and
# HAProxy (Debian's package, installed here if missing) in TCP, TCP+splice and mutual-TLS modes;
# and the agents' real proxies: host A's (the relay namespace) intercepts the client's connection
# and carries it over mutual TLS to host B's (the server namespace), which intercepts it, decides
# it by its policy and connects to the backend from the client's own address; beside it an
# HAProxy mutual-TLS pair across the same two namespaces, showing the agents' own certificates
# (one thread per proxy on both rows). Host A's side towards the client is a bridge, as a host's
# workloads sit behind one.
# For each: MB/s on one stream, connections/s (64 clients, one 100-byte echo per connection),
# set-up p50 (connect, one 100-byte echo and close, one client at a time),
# p50/p99 of a 100-byte echo on an open connection, relay CPU seconds per GB streamed and relay
# CPU microseconds per connection (both figures hold up better than rates on a loaded machine).
# Environment: THREADS per relay (4); AGENT_THREADS per agent proxy and per process of the HAProxy
# pair beside it (1); POLICY on host B, enforcing or permissive (enforcing); CPUS, the processors every process of the run is pinned to
# (2-7: 0 and 1 are kept free); ROWS, an extended regular expression choosing rows by name (all);
# RELAY_B, another build of bench_relay whose mutual-TLS pair runs as a row of its own (a before
# and after in one run); PERF_ROW (a regular expression) and PERF_OUT (a directory): perf record
# of that row's processes, one file per process, during its connection phase; STAT_OUT (a
# directory) and STAT_ROW (a regular expression, every row by default): each of the row's
# processes' system calls, context switches, migrations, CPU time (task-clock, ms) and page faults
# counted by perf stat over its connection phase and over its set-up phase (one client at a time),
# also per connection made (<row>.<pid>.<cps|setup>.stat.per-conn), and each thread's user and
# system ticks before and after each phase (<row>.<cps|setup><0|1>.threads); STREAM_OUT (a
# directory) with STREAM_TOOL (stat, perf or strace) and STREAM_PERF (perf record's options, -g):
# a look at each process of the rows STAT_ROW chooses while their stream runs (see
# stream_look_start);
# AGENTS, the bench_relay_agents of the first agents' row (this tree's, built here, by default:
# with AGENTS_B the two builds swap rows); KEEP_LOGS, a
# directory the agents' and HAProxy's logs are copied to at the end; IDLE, the number of idle
# connections held through each two-host pair (1000) to measure memory and descriptors per
# connection; IDLE_HOLD, seconds they stay held before they are measured and let go (none), for a
# profiler to look at the agents while they hold them; AGENTS_B, another build of
# bench_relay_agents whose pair runs beside this build's as a row of its own (listener port 9991,
# services 9020 and 9021: a before and after in one run); CC, the congestion control set on every
# route of the three namespaces, the agents' table included (cubic). Only the namespaces this
# script creates change: the machine's default (often BBR, which caps one stream over a veth pair
# near 170 MB/s) is left alone. Each row's last column is the congestion control its stream's
# sockets ran, read from ss while it streams.
set -euo pipefail
cd "$(dirname "$0")/../.."
MIB=${1:-2048}
CPS_SECS=${2:-5}
THREADS=${THREADS:-4}
AGENT_THREADS=${AGENT_THREADS:-1}
POLICY=${POLICY:-enforcing}
CPUS=${CPUS:-2-7}
CC=${CC:-cubic}
ROWS=${ROWS:-.}
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }
command -v haproxy >/dev/null || { apt-get install -y haproxy >/dev/null || { apt-get update >/dev/null && apt-get install -y haproxy >/dev/null; }; }
bash scripts/build.sh release bench_relay bench_relay_agents relay_load >/dev/null
RELAY=$PWD/build/release/bench/relay/bench_relay
AGENTS=${AGENTS:-$PWD/build/release/bench/relay/bench_relay_agents}
LOAD=$PWD/build/release/testing/bin/relay_load

tag=nkb$$
C=$tag-c R=$tag-r S=$tag-s
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for n in $C $R $S; do ip netns del "$n" 2>/dev/null || true; done
  if [ -n "${KEEP_LOGS:-}" ]; then mkdir -p "$KEEP_LOGS" && cp "$work"/*.log "$KEEP_LOGS"/; fi
  rm -rf "$work"
}
trap cleanup EXIT

for n in $C $R $S; do ip netns add "$n"; ip -n "$n" link set lo up; done
ip link add "${tag}c" netns "$C" type veth peer name "${tag}r0" netns "$R"
ip link add "${tag}s" netns "$S" type veth peer name "${tag}r1" netns "$R"
ip -n "$C" addr add 10.201.1.1/24 dev "${tag}c"; ip -n "$C" link set "${tag}c" up
# The client's side of host A is a bridge, as a host's workloads sit behind one: host A's proxy
# takes the client for one of its own by the bridge's network.
ip -n "$R" link add "${tag}br" type bridge; ip -n "$R" link set "${tag}r0" master "${tag}br"
ip -n "$R" addr add 10.201.1.2/24 dev "${tag}br"; ip -n "$R" link set "${tag}br" up; ip -n "$R" link set "${tag}r0" up
ip -n "$R" addr add 10.201.2.2/24 dev "${tag}r1"; ip -n "$R" link set "${tag}r1" up
ip -n "$S" addr add 10.201.2.1/24 dev "${tag}s"; ip -n "$S" link set "${tag}s" up
ip -n "$C" route add default via 10.201.1.2
ip -n "$S" route add default via 10.201.2.2
ip netns exec "$R" sysctl -qw net.ipv4.ip_forward=1
# The bench loads no kernel module (that would change the whole machine): the algorithm must be
# available already (cubic is built into Debian's kernels).
grep -qw "$CC" /proc/sys/net/ipv4/tcp_available_congestion_control ||
  { echo "congestion control $CC is not available (load tcp_$CC first)" >&2; exit 1; }
# congctl on every IPv4 route of namespace $1, every table: connections take the congestion control
# of their route, both the connecting and the accepting end.
congctl() {
  local ns=$1 line
  ip -n "$ns" -4 route show table all | sed -E 's/ (linkdown|dead|offload|trap|congctl( lock)? [a-z0-9_]+)//g' |
    while read -r line; do
      # shellcheck disable=SC2086
      ip -n "$ns" route change $line congctl "$CC" || { echo "congctl on '$line' in $ns failed" >&2; exit 1; }
    done
}
for n in $C $R $S; do ip netns exec "$n" sysctl -qw net.ipv4.ip_local_port_range="10000 65000"; done
ip netns exec "$C" sysctl -qw net.ipv4.tcp_tw_reuse=1
ip netns exec "$R" sysctl -qw net.ipv4.tcp_tw_reuse=1

# Test CA and P-256 certificates for the two ends of the TLS leg.
o() { openssl "$@" 2>/dev/null; }
o req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.crt" -subj "/CN=Relay Bench CA" -days 2
for who in in out; do
  o req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/$who.key" \
    -out "$work/$who.csr" -subj "/CN=relay-$who"
  o x509 -req -in "$work/$who.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial \
    -out "$work/$who.crt" -days 2
  cat "$work/$who.crt" "$work/$who.key" >"$work/$who.pem"
done

"$AGENTS" certs "$work" || exit 1
# HAProxy's pair across the two hosts shows the agents' own certificates (the same P-256 keys,
# chain length and extensions), so that both pairs parse and keep the same peer certificates.
cat "$work/client.pem" "$work/client.key" >"$work/agent-client.pem"
cat "$work/server.pem" "$work/server.key" >"$work/agent-server.pem"

bg() { local ns=$1; shift; ip netns exec "$ns" taskset -c "$CPUS" "$@" >"$work/log.$((${#pids[@]}))" 2>&1 & pids+=($!); }
bg "$S" "$LOAD" sink 10.201.2.1:9000
bg "$S" "$LOAD" echo 10.201.2.1:9001

# Each relay twice: port P to the sink, P+100 to the echo server.
declare -A PROCS
for k in 0 1; do
  t=$((9000 + k)); off=$((k * 100))
  bg "$R" "$RELAY" plain 10.201.1.2:$((7001 + off)) 10.201.2.1:$t "$THREADS"; PROCS[nk_plain]+="$! "
  bg "$R" "$RELAY" tls-in 127.0.0.1:$((7003 + off)) 10.201.2.1:$t "$THREADS" "$work/ca.crt" "$work/in.crt" "$work/in.key"
  PROCS[nk_tls]+="$! "
  bg "$R" "$RELAY" tls-out 10.201.1.2:$((7002 + off)) 127.0.0.1:$((7003 + off)) "$THREADS" "$work/ca.crt" "$work/out.crt" "$work/out.key"
  PROCS[nk_tls]+="$! "
  if [ -n "${RELAY_B:-}" ]; then
    bg "$R" "$RELAY_B" tls-in 127.0.0.1:$((7010 + off)) 10.201.2.1:$t "$THREADS" "$work/ca.crt" "$work/in.crt" "$work/in.key"
    PROCS[nk_tls_b]+="$! "
    bg "$R" "$RELAY_B" tls-out 10.201.1.2:$((7009 + off)) 127.0.0.1:$((7010 + off)) "$THREADS" "$work/ca.crt" "$work/out.crt" "$work/out.key"
    PROCS[nk_tls_b]+="$! "
  fi
  bg "$R" env GOMAXPROCS="$THREADS" "$LOAD" relay 10.201.1.2:$((7004 + off)) 10.201.2.1:$t; PROCS[go]+="$! "
done

hap_global() {
  cat <<CFG
global
  nbthread $1
  maxconn 4000
  ssl-default-bind-options ssl-min-ver TLSv1.2 ssl-max-ver TLSv1.2 no-tls-tickets
  ssl-default-server-options ssl-min-ver TLSv1.2 ssl-max-ver TLSv1.2 no-tls-tickets
  ssl-default-bind-ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384
  ssl-default-server-ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384
  tune.ssl.cachesize 0
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
CFG
}
hap_global "$THREADS" >"$work/haproxy.cfg"
for k in 0 1; do
  t=$((9000 + k)); off=$((k * 100))
  cat >>"$work/haproxy.cfg" <<CFG
listen tcp$k
  bind 10.201.1.2:$((7005 + off))
  server s 10.201.2.1:$t
listen splice$k
  bind 10.201.1.2:$((7006 + off))
  option splice-request
  option splice-response
  server s 10.201.2.1:$t
listen tlsout$k
  bind 10.201.1.2:$((7007 + off))
  server s 127.0.0.1:$((7008 + off)) ssl crt $work/out.pem ca-file $work/ca.crt verify required no-ssl-reuse
listen tlsin$k
  bind 127.0.0.1:$((7008 + off)) ssl crt $work/in.pem ca-file $work/ca.crt verify required
  server s 10.201.2.1:$t
CFG
done
haproxy -c -q -f "$work/haproxy.cfg" || exit 1
ip netns exec "$R" taskset -c "$CPUS" haproxy -f "$work/haproxy.cfg" -db >"$work/haproxy.log" 2>&1 &
HAPROXY_PID=$!
pids+=("$HAPROXY_PID")
sleep 1
kill -0 "$HAPROXY_PID" 2>/dev/null || { cat "$work/haproxy.log" >&2; exit 1; }
hap_pids() { pgrep -P "$HAPROXY_PID" 2>/dev/null; echo "$HAPROXY_PID"; }

# The two agent hosts. The relay namespace is host A (the client's host), the server namespace
# host B, whose service s1 is the backend at 10.201.2.1:9010 (sink) and :9011 (echo). The rules
# are the interception's: the client's connections to the service go to A's proxy, A's (marked,
# transparent) connections to B's proxy, and both proxies' own connections and their answers stay
# in conntrack zone 1 and get the mark back, so the policy routing hands the answers to the
# transparent sockets.
bg "$S" "$LOAD" sink 10.201.2.1:9010
bg "$S" "$LOAD" echo 10.201.2.1:9011
if [ -n "${AGENTS_B:-}" ]; then
  bg "$S" "$LOAD" sink 10.201.2.1:9020
  bg "$S" "$LOAD" echo 10.201.2.1:9021
fi
ipt() { local ns=$1; shift; ip netns exec "$ns" iptables "$@"; }
for n in $R $S; do
  ipt "$n" -t raw -A OUTPUT -m mark --mark 0x40000000/0x40000000 -j CT --zone 1
  ipt "$n" -t raw -A PREROUTING -i lo -m mark --mark 0x40000000/0x40000000 -j CT --zone 1
  ipt "$n" -t mangle -A OUTPUT -m mark --mark 0x40000000/0x40000000 -j CONNMARK --save-mark --mask 0x40000000
  ipt "$n" -t mangle -A OUTPUT -m mark --mark 0x40000000/0x40000000 -j MARK --set-mark 0x20000000/0x60000000
  ipt "$n" -t mangle -A OUTPUT -m conntrack --ctdir REPLY -m connmark --mark 0x40000000/0x40000000 -j CONNMARK --restore-mark --mask 0x40000000
done
ipt "$R" -t nat -A PREROUTING -i "${tag}br" -p tcp -d 10.201.2.1 --dport 9010:9011 -j DNAT --to-destination 127.0.0.1:9990
ipt "$R" -t raw -A PREROUTING -i "${tag}r1" -p tcp -s 10.201.2.1 --sport 9010:9011 -j CT --zone 1
ipt "$R" -t mangle -A PREROUTING -m conntrack --ctdir REPLY -m connmark --mark 0x40000000/0x40000000 -j CONNMARK --restore-mark --mask 0x40000000
ipt "$S" -t nat -A PREROUTING -i "${tag}s" -p tcp -d 10.201.2.1 --dport 9010:9011 -j DNAT --to-destination 127.0.0.1:9990
ipt "$S" -t raw -A OUTPUT -p tcp -s 10.201.2.1 --sport 9010:9011 -j CT --zone 1
if [ -n "${AGENTS_B:-}" ]; then
  ipt "$R" -t nat -A PREROUTING -i "${tag}br" -p tcp -d 10.201.2.1 --dport 9020:9021 -j DNAT --to-destination 127.0.0.1:9991
  ipt "$R" -t raw -A PREROUTING -i "${tag}r1" -p tcp -s 10.201.2.1 --sport 9020:9021 -j CT --zone 1
  ipt "$S" -t nat -A PREROUTING -i "${tag}s" -p tcp -d 10.201.2.1 --dport 9020:9021 -j DNAT --to-destination 127.0.0.1:9991
  ipt "$S" -t raw -A OUTPUT -p tcp -s 10.201.2.1 --sport 9020:9021 -j CT --zone 1
fi
ip netns exec "$R" sysctl -qw "net.ipv4.conf.${tag}br.route_localnet=1"
ip netns exec "$S" sysctl -qw "net.ipv4.conf.${tag}s.route_localnet=1"
AGENT_A_LOG=${#pids[@]}
bg "$R" "$AGENTS" client 127.0.0.1:9990 10.201.1.1 "$work" "$AGENT_THREADS"; AGENT_A=$!
AGENT_B_LOG=${#pids[@]}
bg "$S" "$AGENTS" server 127.0.0.1:9990 10.201.2.1 9010,9011 "$work" "$AGENT_THREADS" "$POLICY"; AGENT_B=$!
AGENT_AB_LOG=$AGENT_A_LOG AGENT_BB_LOG=$AGENT_B_LOG
if [ -n "${AGENTS_B:-}" ]; then
  AGENT_AB_LOG=${#pids[@]}
  bg "$R" "$AGENTS_B" client 127.0.0.1:9991 10.201.1.1 "$work" "$AGENT_THREADS"; AGENT_AB=$!
  AGENT_BB_LOG=${#pids[@]}
  bg "$S" "$AGENTS_B" server 127.0.0.1:9991 10.201.2.1 9020,9021 "$work" "$AGENT_THREADS" "$POLICY"; AGENT_BB=$!
fi

# HAProxy's mutual-TLS pair across the same two namespaces: one process on each host.
for side in a b; do
  hap_global "$AGENT_THREADS" >"$work/haproxy-$side.cfg"
  for k in 0 1; do
    t=$((9000 + k)); off=$((k * 100))
    if [ $side = a ]; then
      printf 'listen pair%s\n  bind 10.201.1.2:%s\n  server s 10.201.2.1:%s ssl crt %s ca-file %s verify required no-ssl-reuse\n' \
        $k $((7021 + off)) $((7022 + off)) "$work/agent-client.pem" "$work/ca.pem"
    else
      printf 'listen pair%s\n  bind 10.201.2.1:%s ssl crt %s ca-file %s verify required\n  server s 10.201.2.1:%s\n' \
        $k $((7022 + off)) "$work/agent-server.pem" "$work/ca.pem" $t
    fi
  done >>"$work/haproxy-$side.cfg"
done
ip netns exec "$R" taskset -c "$CPUS" haproxy -f "$work/haproxy-a.cfg" -db >"$work/haproxy-a.log" 2>&1 &
HAP_A=$!; pids+=("$HAP_A")
ip netns exec "$S" taskset -c "$CPUS" haproxy -f "$work/haproxy-b.cfg" -db >"$work/haproxy-b.log" 2>&1 &
HAP_B=$!; pids+=("$HAP_B")
ready() {
  for l in $AGENT_A_LOG $AGENT_B_LOG $AGENT_AB_LOG $AGENT_BB_LOG; do grep -qs ready "$work/log.$l" || return 1; done
}
for _ in $(seq 300); do ready && break; sleep 0.1; done
ready || { echo "the agents' proxies did not start:" >&2; cat "$work/log.$AGENT_A_LOG" "$work/log.$AGENT_B_LOG" >&2; exit 1; }
for p in $HAP_A $HAP_B; do
  kill -0 "$p" 2>/dev/null || { cat "$work"/haproxy-?.log >&2; exit 1; }
done
# Every route now exists, the agents' table included: all of them take the benchmark's congestion
# control.
for n in $C $R $S; do congctl "$n"; done

ticks() { local s=0; for p in "$@"; do s=$((s + $(awk '{print $14 + $15}' /proc/"$p"/stat 2>/dev/null || echo 0))); done; echo $s; }
cl() { ip netns exec "$C" taskset -c "$CPUS" "$LOAD" "$@"; }

printf "%-34s %7s %9s %9s %9s %9s %9s %12s %12s %s\n" "path" "MB/s" "conn/s" "setup p50" "p50 us" "p99 us" "CPU s/GB" "CPU us/conn" "B us/conn" "cc"
# ran_cc OUT PID: the congestion control of the established TCP sockets in the three namespaces,
# read twice while PID (a stream) runs, into OUT.
ran_cc() {
  local out=$1 pid=$2 n
  : >"$out"
  for _ in 1 2; do
    sleep 0.2
    kill -0 "$pid" 2>/dev/null || break
    for n in $C $R $S; do ip netns exec "$n" ss -Htin state established; done |
      grep -ow -E "$(tr ' ' '|' </proc/sys/net/ipv4/tcp_available_congestion_control)" >>"$out" || true
  done
}
# stat_start NAME PHASE PIDS... / stat_end RAW SECONDS: with STAT_OUT, each process's system calls
# (with context switches and migrations) counted by perf stat over one phase of a row (the
# caller's stats and statf), then per connection the phase made (RAW: relay_load cps's output over
# SECONDS, failed connections included).
stat_start() {
  local name=$1 phase=$2; shift 2
  stats=() statf=()
  [ -n "${STAT_OUT:-}" ] && [[ $name =~ ${STAT_ROW:-.} ]] || return 0
  mkdir -p "$STAT_OUT"
  for p in "$@"; do
    statf+=("$STAT_OUT/$(tr -c 'A-Za-z0-9\n' _ <<<"$name").$p.$phase.stat")
    perf stat -x, -e 'syscalls:sys_enter_*' -e context-switches -e cpu-migrations \
      -e task-clock -e page-faults -p "$p" -o "${statf[-1]}" >/dev/null 2>&1 &
    stats+=($!)
  done
  sleep 1
}
# threads NAME WHEN PIDS...: with STAT_OUT, each thread's name and user and system CPU ticks, one
# line per thread of each process, into <row>.<WHEN>.threads (a before and after of a phase).
threads() {
  local name=$1 when=$2 p t; shift 2
  [ -n "${STAT_OUT:-}" ] && [[ $name =~ ${STAT_ROW:-.} ]] || return 0
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      echo "$p/${t##*/} $(tr ' ' _ <"$t/comm") $(awk '{print $14, $15}' "$t/stat" 2>/dev/null)"
    done
  done >"$STAT_OUT/$(tr -c 'A-Za-z0-9\n' _ <<<"$name").$when.threads"
}
stat_end() {
  local raw=$1 secs=$2 f p
  for p in "${stats[@]}"; do kill -INT "$p"; wait "$p" || true; done
  for f in "${statf[@]}"; do
    echo "$raw" | awk -v s="$secs" '{print $1 * s + $4}' >"$f.conns"
    awk -F, -v n="$(cat "$f.conns")" '$1 ~ /^[0-9.]+$/ && $1 > 0 && n > 0 {
        sub(/syscalls:sys_enter_/, "", $3); printf "%s %.2f\n", $3, $1 / n }' "$f" |
      sort -k2 -rn >"$f.per-conn"
  done
}
# stream_look_start/during/end NAME PIDS...: with STREAM_OUT (a directory), a look at each of the
# row's processes while its stream runs (rows chosen by STAT_ROW), as STREAM_TOOL says: stat (the
# default), perf stat's count of each system call, context switches and CPU time over the whole
# stream, and per GB streamed (<row>.<pid>.stream.per-gb); perf, a perf record of the stream
# (<row>.<pid>.stream.data); strace, the reads, writes and epoll calls of each process for one
# second in the middle of the stream (<row>.<pid>.stream.strace: sizes per call; slows the stream
# while it runs).
stream_look_start() {
  local name=$1 p; shift
  looks=()
  [ -n "${STREAM_OUT:-}" ] && [[ $name =~ ${STAT_ROW:-.} ]] || return 0
  mkdir -p "$STREAM_OUT"
  local base; base="$STREAM_OUT/$(tr -c 'A-Za-z0-9\n' _ <<<"$name")"
  for p in "$@"; do
    case ${STREAM_TOOL:-stat} in
      stat) perf stat -x, -e 'syscalls:sys_enter_*' -e context-switches -e task-clock \
              -p "$p" -o "$base.$p.stream.stat" >/dev/null 2>&1 & looks+=($!) ;;
      perf) perf record -q ${STREAM_PERF:--g} -p "$p" -o "$base.$p.stream.data" >/dev/null 2>&1 & looks+=($!) ;;
    esac
  done
  [ ${#looks[@]} -gt 0 ] && sleep 1
  return 0
}
stream_look_during() {
  local name=$1 p; shift
  [ -n "${STREAM_OUT:-}" ] && [[ $name =~ ${STAT_ROW:-.} ]] && [ "${STREAM_TOOL:-stat}" = strace ] || return 0
  local base; base="$STREAM_OUT/$(tr -c 'A-Za-z0-9\n' _ <<<"$name")"
  sleep 0.3
  for p in "$@"; do
    timeout -s INT 1 strace -f -qq -e trace=read,write,recvfrom,sendto,splice,sendmsg,recvmsg,epoll_wait,epoll_pwait,epoll_ctl \
      -p "$p" -o "$base.$p.stream.strace" >/dev/null 2>&1 &
  done
  return 0
}
stream_look_end() {
  local name=$1 p f; shift
  for p in "${looks[@]}"; do kill -INT "$p"; wait "$p" || true; done
  [ -n "${STREAM_OUT:-}" ] && [[ $name =~ ${STAT_ROW:-.} ]] && [ "${STREAM_TOOL:-stat}" = stat ] || return 0
  local base; base="$STREAM_OUT/$(tr -c 'A-Za-z0-9\n' _ <<<"$name")"
  for p in "$@"; do
    f="$base.$p.stream.stat"
    awk -F, -v gb="$(awk -v m="$MIB" 'BEGIN{print m * 1.048576 / 1000}')" '$1 ~ /^[0-9.]+$/ && $1 > 0 {
        sub(/syscalls:sys_enter_/, "", $3); printf "%s %.0f\n", $3, $1 / gb }' "$f" |
      sort -k2 -rn >"$f.per-gb"
  done
}
# row NAME PORT PROCS...: PORT takes the stream, PORT+100-ECHO_OFF the echoes (on IP). B_PIDS: the
# processes of the server side among PROCS, whose CPU per connection gets a column of its own.
row() {
  local name=$1 port=$2; shift 2
  [[ $name =~ $ROWS ]] || return 0
  local ip=${IP:-10.201.1.2} echo=$((port + 100 - ${ECHO_OFF:-0}))
  local t0 t1 mbs cps rtt cpu ccpu bcpu=- setup
  local looks=()
  stream_look_start "$name" "$@"
  t0=$(ticks "$@")
  cl stream "$ip:$port" "$MIB" >"$work/stream" &
  local sp=$!
  ran_cc "$work/cc" $sp
  stream_look_during "$name" "$@"
  wait $sp
  mbs=$(cat "$work/stream")
  t1=$(ticks "$@")
  stream_look_end "$name" "$@"
  local ccs; ccs=$(sort -u "$work/cc" 2>/dev/null | paste -sd, -); rm -f "$work/cc"
  local c0 c1 b0 b1 craw perfs=()
  if [ -n "${PERF_OUT:-}" ] && [[ $name =~ ${PERF_ROW:-^$} ]]; then
    mkdir -p "$PERF_OUT"
    for p in "$@"; do
      perf record -q -g -p "$p" -o "$PERF_OUT/$(tr -c 'A-Za-z0-9\n' _ <<<"$name").$p.data" >/dev/null 2>&1 &
      perfs+=($!)
    done
    sleep 1
  fi
  local stats=() statf=()
  stat_start "$name" cps "$@"
  threads "$name" cps0 "$@"
  c0=$(ticks "$@"); b0=$(ticks ${B_PIDS:-})
  craw=$(cl cps "$ip:$echo" "$CPS_SECS" 64)
  c1=$(ticks "$@"); b1=$(ticks ${B_PIDS:-})
  threads "$name" cps1 "$@"
  for p in "${perfs[@]}"; do kill -INT "$p"; wait "$p" || true; done
  stat_end "$craw" "$CPS_SECS"
  cps=$(echo "$craw" | awk '{print $1 (($4 > 0) ? " (" $4 " failed)" : "")}')
  # Set-up alone: one client at a time, so that the figure is not the queue of the 64 above.
  stat_start "$name" setup "$@"
  threads "$name" setup0 "$@"
  local sraw; sraw=$(cl cps "$ip:$echo" 2 1)
  threads "$name" setup1 "$@"
  stat_end "$sraw" 2
  setup=$(echo "$sraw" | awk '{print $2}')
  rtt=$(cl rtt "$ip:$echo" 20000)
  if [ $# -gt 0 ]; then
    local hz; hz=$(getconf CLK_TCK)
    cpu=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v mib="$MIB" 'BEGIN{printf "%.2f", t / hz / (mib * 1.048576 / 1000)}')
    per() { echo "$craw" | awk -v t="$1" -v hz="$hz" -v s="$CPS_SECS" '{printf "%.0f", ($1 > 0) ? t / hz * 1e6 / ($1 * s) : 0}'; }
    ccpu=$(per $((c1 - c0)))
    [ -n "${B_PIDS:-}" ] && bcpu=$(per $((b1 - b0)))
  else
    cpu=- ccpu=-
  fi
  printf "%-34s %7s %9s %9s %9s %9s %9s %12s %12s %s\n" "$name" "$mbs" "$cps" "$setup" ${rtt} "$cpu" "$ccpu" "$bcpu" "${ccs:-?}"
}
IP=10.201.2.1 ECHO_OFF=99 row "direct TCP" 9000
row "nodekeep splice" 7001 ${PROCS[nk_plain]}
row "nodekeep mutual-TLS pair" 7002 ${PROCS[nk_tls]}
[ -n "${RELAY_B:-}" ] && row "nodekeep mutual-TLS pair (B)" 7009 ${PROCS[nk_tls_b]}
row "Go relay (io.Copy)" 7004 ${PROCS[go]}
row "HAProxy TCP" 7005 $(hap_pids)
row "HAProxy TCP+splice" 7006 $(hap_pids)
row "HAProxy mutual-TLS pair" 7007 $(hap_pids)
IP=10.201.2.1 ECHO_OFF=99 B_PIDS=$AGENT_B row "nodekeep agents A->B ($POLICY)" 9010 "$AGENT_A" "$AGENT_B"
B_PIDS=$HAP_B row "HAProxy mutual-TLS pair A->B" 7021 "$HAP_A" "$HAP_B"
[ -n "${AGENTS_B:-}" ] && IP=10.201.2.1 ECHO_OFF=99 B_PIDS=$AGENT_BB row "nodekeep agents A->B ($POLICY, B)" 9020 "$AGENT_AB" "$AGENT_BB"

# Idle proxied connections: IDLE connections (1,000), each carried (one 100-byte echo) and then
# held; resident memory and descriptors of each proxy before and while they are held.
rss() { awk '/^VmRSS/ {print $2}' /proc/"$1"/status; }
fds() { ls /proc/"$1"/fd | wc -l; }
idle() {  # name target pidA pidB
  local name=$1 target=$2 a=$3 b=$4
  [[ $name =~ $ROWS ]] || return 0
  local n=${IDLE:-1000} out="$work/idle.$a"
  local ra fa rb fb
  ra=$(rss "$a"); fa=$(fds "$a"); rb=$(rss "$b"); fb=$(fds "$b")
  ip netns exec "$C" taskset -c "$CPUS" "$LOAD" idle "$target" "$n" 600 >"$out" 2>&1 &
  local holder=$!
  for _ in $(seq 1200); do grep -qs open "$out" && break; kill -0 $holder 2>/dev/null || break; sleep 0.1; done
  [ -n "${IDLE_HOLD:-}" ] && grep -qs open "$out" && sleep "$IDLE_HOLD"
  if grep -qs open "$out"; then
    awk -v n="$n" -v name="$name" -v ra=$(( $(rss "$a") - ra )) -v rb=$(( $(rss "$b") - rb )) \
      -v fa=$(( $(fds "$a") - fa )) -v fb=$(( $(fds "$b") - fb )) \
      'BEGIN{printf "%-34s %d idle: A %.1f KiB and %.1f descriptors, B %.1f KiB and %.1f descriptors per connection\n", name, n, ra / n, fa / n, rb / n, fb / n}'
  else
    echo "$name: idle connections failed: $(cat "$out")"
  fi
  kill $holder 2>/dev/null; wait $holder 2>/dev/null || true
}
idle "nodekeep agents A->B ($POLICY)" 10.201.2.1:9011 "$AGENT_A" "$AGENT_B"
[ -n "${AGENTS_B:-}" ] && idle "nodekeep agents A->B ($POLICY, B)" 10.201.2.1:9021 "$AGENT_AB" "$AGENT_BB"
idle "HAProxy mutual-TLS pair A->B" 10.201.1.2:7121 "$HAP_A" "$HAP_B"
echo "(CPUs $CPUS of $(nproc --all), load average $(cut -d' ' -f1-3 /proc/loadavg), $THREADS threads per relay, $AGENT_THREADS per agent and HAProxy A->B, $MIB MiB per stream; congestion control $CC on every route of the benchmark's namespaces, the machine's default $(cat /proc/sys/net/ipv4/tcp_congestion_control) left alone)"
