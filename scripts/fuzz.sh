#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (clang, ASan + UBSan) and runs them.
#
#   scripts/fuzz.sh list                       names the harnesses
#   scripts/fuzz.sh regress                    runs each harness once over its committed seeds under libFuzzer
#   scripts/fuzz.sh <harness|all> <seconds>    fuzzes each for that long
#
# A fuzzing run keeps its growing corpus in <build>/fuzz-corpus/<harness> (seeded from the committed one) and
# what it finds in <build>/fuzz-findings/<harness>/ (crash-*, leak-*, timeout-*, oom-*: the input that does
# it; replay one with <build>/fuzz/<harness> <file>). One line per run goes to <build>/fuzz-results.tsv:
# date, harness, seconds, executions, executions per second, findings. Extra arguments after the seconds go
# to libFuzzer (e.g. -max_len=65536). ORLA_FUZZ_BUILD_DIR overrides the folder (build-fuzz), ORLA_JOBS the
# build's parallel jobs.
#
# The ASan build (scripts/sanitize.sh asan, build-asan) replays the same seeds with no clang build: there each
# harness is linked with a driver that runs every file it is given once (ctest -L fuzz; build-asan/fuzz/<harness>
# <file or folder>... replays a finding). The test command runs that replay.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 list | regress | <harness|all> <seconds> [libFuzzer options...]" >&2
  exit 2
}
[ $# -ge 1 ] || usage

build=${ORLA_FUZZ_BUILD_DIR:-build-fuzz}
harnesses=()
for dir in tests/fuzz/corpus/*/; do harnesses+=("$(basename "$dir")"); done

if [ "$1" = list ]; then
  printf '%s\n' "${harnesses[@]}"
  exit 0
fi

# A fuzzing run's arguments are checked before anything is installed or built.
mode=$1
if [ "$mode" != regress ]; then
  [ $# -ge 2 ] || usage
  target=$1
  seconds=$2
  shift 2
  case "$seconds" in '' | *[!0-9]*) usage ;; esac
  if [ "$target" = all ]; then
    selected=("${harnesses[@]}")
  elif [ -d "tests/fuzz/corpus/$target" ]; then
    selected=("$target")
  else
    echo "no harness named $target (scripts/fuzz.sh list names them)" >&2
    exit 2
  fi
fi

./scripts/setup.sh
# The harnesses need only the back end: no window, no interface build.
cmake -S . -B "$build" -DORLA_TEST_BUILD=ON -DORLA_FUZZ=ON -DORLA_BUILD_SHELL=OFF \
  -DCMAKE_BUILD_TYPE=Sanitize -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" --target orla_fuzz -j "${ORLA_JOBS:-$(nproc)}"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

if [ "$mode" = regress ]; then
  exec ctest --test-dir "$build" -L '^fuzz$' --output-on-failure
fi

# Inputs that crashed, leaked, hung or ran out of memory; a slow-unit-* file (an input that took seconds, as
# one does when a busy machine stalls the process) is kept for a look but is not a finding.
count_findings() { find "$1" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l; }

results="$build/fuzz-results.tsv"
[ -f "$results" ] || printf 'date\tharness\tseconds\texecutions\texec_per_second\tfindings\n' >"$results"
status=0
for name in "${selected[@]}"; do
  corpus="$build/fuzz-corpus/$name"
  findings="$build/fuzz-findings/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  before=$(count_findings "$findings")
  started=$(date +%s)
  # New inputs go to the first folder; the committed seeds are only read. The timeout is wall-clock time: one
  # input runs in milliseconds, but a fuzzer at low priority on a busy machine can stall for seconds.
  set +e
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$@" "$corpus" "tests/fuzz/corpus/$name" >"$log" 2>&1
  set -e
  elapsed=$(($(date +%s) - started))
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  found=$(($(count_findings "$findings") - before))
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$name" "$elapsed" "${executions:-?}" \
    "${rate:-?}" "$found" | tee -a "$results"
  if [ "$found" -gt 0 ]; then
    echo "$name: $found finding(s) in $findings (log: $log)" >&2
    status=1
  fi
done
exit $status
