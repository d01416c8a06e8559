#!/usr/bin/env bash
# bench/hotpaths.sh [RUNS] [SECONDS] [IDLE_S]: the three hot-path goals in one run, RUNS times
# (default 3), each beside its anchor, then per figure the median with min and max:
#   kernel intake   bench_kernel: activity datagrams per CPU-second of the receive thread (goal
#                   >= 500,000) beside bare recv and recvmmsg loops on the same socket pair;
#   sender          bench_parapet (framing-only controller, SECONDS per sender, default 2): CPU
#                   per message on links only (goal <= the bare Go gob sender's), and on links
#                   only and on one container per 100 links (goal >= 2x faster than the
#                   same-work Go sender);
#   idle            the real binary connected and idle for IDLE_S seconds (default 60): CPU share
#                   of one core (goal < 0.3%) and its memory (root: it runs in namespaces).
# Builds what it needs in build/release (or NK_BUILD_DIR). Pin it where the machine has room:
#   taskset -c 6,7 bash bench/hotpaths.sh 5
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
secs=${2:-2}
idle=${3:-60}
dir=${NK_BUILD_DIR:-build/release}
if [[ -n ${NK_BUILD_DIR:-} ]]; then
  ninja -C "$dir" -j2 bench_kernel bench_parapet nodekeep fake_controller >/dev/null
else
  bash scripts/build.sh release bench_kernel bench_parapet nodekeep fake_controller >/dev/null
fi
fake=$(realpath "$dir/testing/bin/fake_controller")
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for r in $(seq "$runs"); do
  echo "run $r of $runs (load $(cut -d' ' -f1-3 /proc/loadavg))" >&2
  "$dir/bench/kernel/bench_kernel" --benchmark_filter='BM_ActivityDatagrams|BM_BareReceiveLoop' \
    --benchmark_format=json >"$out/kernel-$r.json" 2>/dev/null
  "$dir/bench/parapet/bench_parapet" "$secs" "$fake" sink >"$out/sender-$r.txt" 2>/dev/null
  # Its status is that of its clean-up (the agent's stop reaches the script's process group).
  NK_BUILD_DIR=$dir bash bench/agent/binary_footprint.sh "$idle" 1 >"$out/idle-$r.txt" || true
  grep -q CPU "$out/idle-$r.txt" || { echo "binary_footprint.sh gave no figures" >&2; exit 1; }
done

python3 - "$out" "$runs" <<'EOF'
import glob, json, re, statistics, sys
out, runs = sys.argv[1], int(sys.argv[2])
rows = {}
def add(name, v):
    rows.setdefault(name, []).append(v)
for r in range(1, runs + 1):
    for b in json.load(open(f"{out}/kernel-{r}.json"))["benchmarks"]:
        n = b["name"].split("/real_time")[0]
        label = {"BM_ActivityDatagrams": "kernel: ours, dgrams/CPU-s (goal >= 500k)",
                 "BM_BareReceiveLoop/1": "kernel: bare recv loop",
                 "BM_BareReceiveLoop/32": "kernel: bare recvmmsg 32",
                 "BM_BareReceiveLoop/64": "kernel: bare recvmmsg 64"}.get(n)
        if label:
            add(label, b["recv_thread_dgrams_per_cpu_s"])
    mix = None
    for line in open(f"{out}/sender-{r}.txt"):
        if m := re.match(r"(links|mixed):", line):
            mix = m.group(1)
        elif m := re.match(r"\s+(ours|go gob bare|go same work):.*?([\d.]+) us CPU/msg", line):
            add(f"sender {mix}: {m.group(1)}, us CPU/msg", float(m.group(2)))
    def cpu(mix, who):
        return rows[f"sender {mix}: {who}, us CPU/msg"][-1]
    add("sender links: ours/bare Go (goal <= 1)",
        cpu("links", "ours") / cpu("links", "go gob bare"))
    add("sender links: same-work Go/ours (goal >= 2)",
        cpu("links", "go same work") / cpu("links", "ours"))
    add("sender mixed: same-work Go/ours (goal >= 2)",
        cpu("mixed", "go same work") / cpu("mixed", "ours"))
    idle = open(f"{out}/idle-{r}.txt").read()
    m = re.search(r"CPU ([\d.]+)% of one core; RSS ([\d.]+) MiB, PSS ([\d.]+) MiB, "
                  r"anonymous ([\d.]+)", idle)
    for label, v in zip(["idle: CPU % of one core (goal < 0.3)", "idle: RSS MiB", "idle: PSS MiB",
                         "idle: anonymous MiB"], m.groups()):
        add(label, float(v))
print(f"{'figure':48} {'median':>12} {'min':>12} {'max':>12}   ({runs} runs)")
for name, v in rows.items():
    f = (lambda x: f"{x:12,.0f}") if max(v) > 1000 else (lambda x: f"{x:12.2f}")
    print(f"{name:48} {f(statistics.median(v))} {f(min(v))} {f(max(v))}")
EOF
