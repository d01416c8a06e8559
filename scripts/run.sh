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
exec build/release/src/nodekeep/nodekeep --dir "$dir" "$@"
