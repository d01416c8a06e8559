#!/usr/bin/env bash
# scripts/sanitizer-builds.sh: builds what CI needs of the ASan+UBSan tree (the unit tests and the
# fuzz targets), then of the TSan tree (the tsan-labelled tests), at the lowest CPU priority. Each
# tree's output goes to build/<kind>.log and its exit status, when it ends, to build/<kind>.status.
# scripts/test.sh starts it beside the release tests and waits for each tree before its tests.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
# Started in a session of its own (setsid), this script has a scheduling group of its own where the
# kernel groups sessions (autogroup): a process's nice value counts only inside its group, so the
# group's is lowered too.
{ echo 19 >/proc/self/autogroup; } 2>/dev/null || true

t0=$SECONDS
nice -n 19 bash scripts/build.sh asan nk_unit_tests nk_fuzz_targets >build/asan.log 2>&1
rc=$?
echo "built in $((SECONDS - t0)) s" >>build/asan.log
echo $rc >build/asan.status.new && mv build/asan.status.new build/asan.status
((rc == 0)) || exit $rc
t0=$SECONDS
nice -n 19 bash scripts/build.sh tsan nk_tsan_tests >build/tsan.log 2>&1
rc=$?
echo "built in $((SECONDS - t0)) s" >>build/tsan.log
echo $rc >build/tsan.status.new && mv build/tsan.status.new build/tsan.status
exit $rc
