#!/usr/bin/env bash
# The fault suite's long run: every store killed mid-write at many more points, the core killed at many more
# moments of a smart connect, and the disk and control-plane faults as in CI. Builds the test build first.
#
#   scripts/fault-suite.sh                 100 kill points per store (1,100 in all), 30 core rounds
#   ORLA_FAULT_KILL_POINTS=300 ORLA_FAULT_CORE_ROUNDS=60 ORLA_FAULT_SEED=7 scripts/fault-suite.sh
#
# A failure names its seed and round; the same seed replays the same kill moments.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${ORLA_TEST_BUILD_DIR:-build-test}
jobs=${ORLA_FAULT_JOBS:-3}
export ORLA_FAULT_KILL_POINTS=${ORLA_FAULT_KILL_POINTS:-100}
export ORLA_FAULT_CORE_ROUNDS=${ORLA_FAULT_CORE_ROUNDS:-30}
export ORLA_FAULT_SEED=${ORLA_FAULT_SEED:-$(date +%s)}
echo "fault suite: seed ${ORLA_FAULT_SEED}, ${ORLA_FAULT_KILL_POINTS} kill points per store," \
     "${ORLA_FAULT_CORE_ROUNDS} core rounds"

cmake -S . -B "$build" -DORLA_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -L faults --output-on-failure --timeout 3600 -j "$jobs"
