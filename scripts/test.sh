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
summary=()
# stage NAME BUILD-DIR COMMAND...: the build folder is where ctest leaves the names of the tests that failed.
stage() {
  local name=$1 dir=$2
  shift 2
  local started=$SECONDS
  echo "=== $name"
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  if "$@"; then
    echo "=== $name: passed in $((SECONDS - started)) s"
  else
    echo "=== $name: FAILED after $((SECONDS - started)) s"
    failed+=("$name")
    local log="$dir/Testing/Temporary/LastTestsFailed.log"
    if [[ -s $log ]]; then
      summary+=("$name: the tests that failed:" "$(sed 's/^/  /' "$log")")
    else
      summary+=("$name: failed before or outside its tests (see its output above)")
    fi
  fi
}

normal() {
  cmake -S . -B "$build" -DORLA_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j "$jobs"
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs"
}

stage "tests" "$build" normal
# A sanitizer report fails a test on every run; a case that only missed one of its deadlines in the slower
# instrumented build gets one more run.
stage "sanitizer tests" "${ORLA_SANITIZE_BUILD_DIR:-build-asan}" ./scripts/sanitize.sh asan --repeat until-pass:2
stage "fuzz regression" "${ORLA_FUZZ_BUILD_DIR:-build-fuzz}" ./scripts/fuzz.sh regress

if ((${#failed[@]})); then
  printf '%s\n' "${summary[@]}"
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
