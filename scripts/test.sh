#!/usr/bin/env bash
# Builds everything in test mode (every built-in host on loopback) and runs every test: the C++ suites,
# the interface's unit tests and the end-to-end tests of the real window under Xvfb and a D-Bus session.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

build=${ORLA_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)
cmake -S . -B "$build" -DORLA_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs"
