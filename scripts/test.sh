#!/usr/bin/env bash
# Builds everything in test mode (every built-in host on loopback) and runs every test: the C++ suites,
# the interface's unit tests and the end-to-end tests of the real window under Xvfb and a D-Bus session.
# Then the same C++ suites again in a sanitizer build (ASan + UBSan, scripts/sanitize.sh asan) and each
# fuzz harness over its seeds (scripts/fuzz.sh regress). Every stage runs; the command fails if any did.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

build=${ORLA_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)
failed=()
stage() {
  local name=$1
  shift
  local started=$SECONDS
  echo "=== $name"
  if "$@"; then
    echo "=== $name: passed in $((SECONDS - started)) s"
  else
    echo "=== $name: FAILED after $((SECONDS - started)) s"
    failed+=("$name")
  fi
}

normal() {
  cmake -S . -B "$build" -DORLA_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "$jobs"
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs"
}

stage "tests" normal
# A sanitizer report fails a test on every run; a case that only missed one of its deadlines in the slower
# instrumented build gets one more run.
stage "sanitizer tests" ./scripts/sanitize.sh asan --repeat until-pass:2
stage "fuzz regression" ./scripts/fuzz.sh regress

if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
