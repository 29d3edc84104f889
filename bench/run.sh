#!/usr/bin/env bash
# Builds and runs every benchmark and prints one table (Markdown):
#   - the back end's hot paths (Google Benchmark) over inputs bench/gen_inputs.py makes: a 2,000-line
#     subscription with groups and line roles, a 1 MiB core log, a full last-known-good record;
#   - start-up and memory of OrlaNet against a bare WebKitGTK window showing the same built page, started
#     alternately under Xvfb and a D-Bus session, each with fresh data folders (bench/startup/compare.py);
#   - idle CPU of OrlaNet's window in four states (sign-in page; home not connected; connected, visible;
#     connected, hidden) against the bare window, and the connected window's memory over time
#     (bench/startup/idle.py), driven through WebKitWebDriver against the demo control plane, which needs a
#     test build's programs (built in $BENCH_IDLE_BUILD_DIR);
#   - the interface's weight: the built page's initial JavaScript and CSS, raw and gzip.
#
# The build folder is a development build (what scripts/run.sh builds): the product's code, with every built-in
# host of the measured program on loopback, so nothing it does at start can reach beyond this machine. Only the
# benchmark targets and the program are built.
#
# Settings (environment):
#   BENCH_BUILD_DIR    build folder (default build-bench)
#   BENCH_RUNS         start-up runs of each program, after one uncounted warm-up each (default 5)
#   BENCH_REPETITIONS  repetitions of each back-end benchmark (default 5)
#   BENCH_JOBS         build jobs (default: the number of cores)
#   BENCH_CMAKE_ARGS   extra configure arguments, e.g. "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
#   BENCH_SKIP_SETUP=1 do not run scripts/setup.sh first
#   BENCH_IDLE_BUILD_DIR  the test build the idle comparison drives (default build-bench-idle; an existing test
#                      build folder such as build-test is reused as it is)
#   BENCH_IDLE_ROUNDS  alternated rounds of the idle comparison (default 3)
#   BENCH_IDLE_SECONDS seconds each idle state is measured (default 20)
#   BENCH_CURVE_MINUTES length of the connected memory curve (default 3; 10 gives the ten-minute curve)
# Results, the table included, are kept in $BENCH_BUILD_DIR/bench-results/<time>/.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${BENCH_SKIP_SETUP:-0}" = 1 ] || ./scripts/setup.sh

build=${BENCH_BUILD_DIR:-build-bench}
runs=${BENCH_RUNS:-5}
repetitions=${BENCH_REPETITIONS:-5}
jobs=${BENCH_JOBS:-$(nproc)}
results="$build/bench-results/$(date -u +%Y%m%d-%H%M%S)"
mkdir -p "$results"
python3 bench/report.py --record-machine "$results/machine.json"

# Runs a step with its output in a log file; on failure shows the log's end and stops.
quietly() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench/run.sh: failed: $* (log: $log)" >&2
    exit 1
  fi
}

# shellcheck disable=SC2086 # BENCH_CMAKE_ARGS is a list of arguments
quietly "$results/configure.log" cmake -S . -B "$build" -DORLA_DEV_BUILD=ON -DORLA_TEST_BUILD=OFF -DORLA_BUILD_BENCH=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo ${BENCH_CMAKE_ARGS:-}
quietly "$results/build.log" cmake --build "$build" -j "$jobs" --target orla_bench orla_bare_window orla_frame_watch orlanet
idle_build=${BENCH_IDLE_BUILD_DIR:-build-bench-idle}
if [ ! -f "$idle_build/CMakeCache.txt" ]; then
  # shellcheck disable=SC2086
  quietly "$results/configure-idle.log" cmake -S . -B "$idle_build" -DORLA_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${BENCH_CMAKE_ARGS:-}
fi
quietly "$results/build-idle.log" cmake --build "$idle_build" -j "$jobs" --target orlanet demo_control_plane standin_core

echo "== back end (repetitions: $repetitions)" >&2
quietly "$results/inputs.log" python3 bench/gen_inputs.py "$build/bench-inputs"
ORLA_BENCH_INPUTS="$build/bench-inputs" "$build/bench/orla_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_display_aggregates_only=true --benchmark_out="$results/backend.json" --benchmark_out_format=json >&2

echo "== start-up: OrlaNet against a bare WebKitGTK window ($runs runs each, 10 to 60 s a run)" >&2
# compare.py prints one line a run; the display's and the bus's own messages go to the log only.
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  python3 bench/startup/compare.py --watch "$build/bench/orla_frame_watch" --bare "$build/bench/orla_bare_window" \
  --orlanet "$build/bin/orlanet" --dist "$build/ui/dist" --runs "$runs" --snapshots "$results" \
  --out "$results/startup.json" >"$results/startup-display.log" 2> >(tee "$results/startup.log" | grep --line-buffered -E '^(warm-up|run) ' >&2) ||
  { sleep 1; tail -n 40 "$results/startup.log" >&2; echo "bench/run.sh: the start-up comparison failed" >&2; exit 1; }

curve=${BENCH_CURVE_MINUTES:-3}
echo "== idle CPU: OrlaNet's window in four states against a bare WebKitGTK window; memory over $curve min connected" >&2
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  python3 bench/startup/idle.py --bin-dir "$idle_build/bin" --bare "$build/bench/orla_bare_window" \
  --dist "$build/ui/dist" --rounds "${BENCH_IDLE_ROUNDS:-3}" --seconds "${BENCH_IDLE_SECONDS:-20}" \
  --curve-minutes "$curve" --out "$results/idle.json" 2> >(tee "$results/idle.log" | grep --line-buffered -E '^(round|memory) ' >&2) ||
  { sleep 1; tail -n 40 "$results/idle.log" >&2; echo "bench/run.sh: the idle comparison failed" >&2; exit 1; }

echo >&2
python3 bench/report.py --machine "$results/machine.json" --backend "$results/backend.json" \
  --startup "$results/startup.json" --idle "$results/idle.json" --dist "$build/ui/dist" | tee "$results/table.md"
echo "(results, and the last picture of each window: $results)" >&2
