#!/usr/bin/env bash
# Installs what is needed, builds the agent and starts it against a sample installation directory
# (build/sample-install) holding the sample config.yaml: controller on loopback, no public-address
# lookups, logs in the same directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release nodekeep
dir=$PWD/build/sample-install
mkdir -p "$dir"
[ -f "$dir/config.yaml" ] || cp sample/config.yaml "$dir/config.yaml"
export SORVEL_DIR=$dir
agent=(build/release/src/nodekeep/nodekeep --dir "$dir" "$@")
# The agent reads the namespaces of process 1 at start-up and stops when it may not. Some
# sandboxes hide them even from root; there it runs in a PID namespace of its own.
if ! stat -L /proc/1/ns/pid >/dev/null 2>&1; then
  echo "run.sh: /proc/1/ns is unreadable here; starting the agent in its own PID namespace" >&2
  agent=(unshare --pid --fork --mount-proc --kill-child=TERM "${agent[@]}")
fi
exec "${agent[@]}"
