#!/usr/bin/env bash
# Builds everything in test mode (every built-in host on loopback) and runs every test, each once:
#   tests             the programs as users get them (normal build): the interface's unit tests, the package
#                     and the end-to-end tests of the real window under Xvfb and a D-Bus session;
#   sanitizer tests   every C++ suite and each fuzz harness over its seeds, in a sanitizer build (ASan + UBSan,
#                     scripts/sanitize.sh asan; scripts/fuzz.sh regress replays the seeds under libFuzzer).
# Every stage runs; the command fails if any did.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

build=${ORLA_TEST_BUILD_DIR:-build-test}
jobs=$(nproc)
failed=()
summary=()
# stage NAME BUILD-DIR COMMAND...: the build folder is where ctest leaves the names of the tests that failed
# and where the stage's output is kept (stage-output.log).
stage() {
  local name=$1 dir=$2
  shift 2
  local started=$SECONDS
  mkdir -p "$dir"
  local out="$dir/stage-output.log" failed_log="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log"
  echo "=== $name"
  if "$@" 2>&1 | tee "$out"; then
    echo "=== $name: passed in $((SECONDS - started)) s"
  else
    echo "=== $name: FAILED after $((SECONDS - started)) s"
    failed+=("$name")
    if [[ -s $failed_log ]]; then
      summary+=("$name: the tests that failed:" "$(sed 's/^/  /' "$failed_log")")
    else
      summary+=("$name: failed before or outside its tests (see its output above)")
    fi
  fi
  # A case that failed once and passed when run again is named too: it is timing-bound or flaky.
  local again
  again=$(grep -E '\*\*\*(Failed|Timeout|Exception)' "$out" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u |
    grep -vxF -f <(cut -d: -f2- "$failed_log" 2>/dev/null) || true)
  if [[ -n $again ]]; then summary+=("$name: passed only when run again:" "$(sed 's/^/  /' <<<"$again")"); fi
}

# Chained: a stage runs inside `if`, where `set -e` does not stop at a failed step.
# The C++ suites are left out of this build: they run once, in the sanitizer build, which finds more. The
# benchmarks are built (not run) so that they keep compiling as the code under them changes. Line tables (-g1)
# are enough for a failing test's backtrace and compile about a quarter faster than full debug information.
# With the suites elsewhere the window tests run nearly alone here: at least two windows at a time.
normal() {
  cmake -S . -B "$build" -DORLA_TEST_BUILD=ON -DORLA_CXX_SUITES=OFF -DORLA_BUILD_BENCH=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" &&
    cmake --build "$build" -j "$jobs" &&
    ORLA_WINDOW_SLOTS=${ORLA_WINDOW_SLOTS:-$((jobs / 2 > 2 ? jobs / 2 : 2))} \
      xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
      ctest --test-dir "$build" --output-on-failure --timeout 600 -j "$jobs" --repeat until-pass:2
}

# First and quick: the format, clang-tidy's checks and the interface's linter (scripts/style.sh).
stage "style" "$build/style" ./scripts/style.sh "$build"

# A case that fails gets one more run: a few tests hold deadlines (TLS attempt timeouts of 400-900 ms, the
# window's waits) that a loaded 2-core machine can miss. A sanitizer report fails a test on every run. The
# summary at the end names every case that needed its second run.
stage "tests" "$build" normal
# The sanitizer build embeds the page the normal build made (the flags change nothing in it), runs the normal
# build's stand-in core (test equipment, not the client) and leaves out the tests that stage ran: the window and
# layout tests and the include-layer checks.
stage "sanitizer tests" "${ORLA_SANITIZE_BUILD_DIR:-build-asan}" \
  env ORLA_UI_PREBUILT="$(realpath -m "$build")/ui/dist" \
  ORLA_STANDIN_CORE_PREBUILT="$(realpath -m "$build")/bin/sing-box" ORLA_SANITIZE_LEAVE_OUT="e2e|layout|layers" \
  ./scripts/sanitize.sh asan --repeat until-pass:2

if ((${#summary[@]})); then printf '%s\n' "${summary[@]}"; fi
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
