#!/usr/bin/env bash
# Fault-injection run, by hand: velmora-update against random faults of the line and of the
# channel's answers (an origin of ours behind nginx, a relay of ours in front of it), each case
# with SIGINT, SIGTERM, SIGKILL or no signal at a random moment, then a clean run; the test
# suite's RandomFaults test, CASES times instead of six.
#
#   bench/faults/faults.sh [BUILD_DIR]        (default: build/default)
#
# Settings (environment):
#   CASES=1000      cases to run
#   SEED=N          the first case's seed (default: the time); case i has seed N + i
#   CPUS=0,1        run under taskset -c CPUS (every program the test starts included)
# Prints one line per case (its seed, the first run's exit status and time, the case), every
# failed check with the case's seed, the exit statuses by fault at the end, and the seeds of the
# failing cases; exits 1 when any failed. VELMORA_FAULT_SEED=N VELMORA_FAULT_CASES=1
# BUILD_DIR/bin/reliability_test --gtest_filter='RandomFaults.*' runs case N again alone.
# Needs nginx; a thousand cases take about ten minutes on 15 cores.
set -euo pipefail
source "$(dirname "$0")/../../scripts/help.sh"
velmora_options "$0" "faults.sh 1.0" "${1:-}"
source "$(dirname "$0")/../common.sh" "$@"
program=$build/bin/reliability_test
built "$program"
cases=${CASES:-1000}
seed=${SEED:-$(date +%s)}
echo "faults.sh: $cases cases from seed $seed"
started=$EPOCHSECONDS
status=0
VELMORA_FAULT_CASES=$cases VELMORA_FAULT_SEED=$seed VELMORA_FAULT_KEEP_GOING=1 \
    "${pin[@]}" "$program" --gtest_filter='RandomFaults.*' --gtest_brief=1 || status=$?
echo "faults.sh: $cases cases from seed $seed in $((EPOCHSECONDS - started)) s, exit $status"
exit "$status"
