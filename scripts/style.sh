#!/usr/bin/env bash
# The style checks, fast and first in the test command: clang-format (the repository's .clang-format) over
# every C++ file, clang-tidy (the checks of .clang-tidy) over the sources, and the interface's linter and
# formatter. Usage: scripts/style.sh [BUILD-DIR] (default build-test); clang-tidy reads the folder's
# compile_commands.json, so a folder without one is configured first, in test mode.
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-${ORLA_TEST_BUILD_DIR:-build-test}}
failed=()

echo "--- clang-format"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror || failed+=(clang-format)

echo "--- clang-tidy"
if [[ ! -f $build/compile_commands.json ]]; then
  cmake -S . -B "$build" -DORLA_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || failed+=(configure)
fi
# The program's own sources. Left out: the tests (GoogleTest's macros trip the checks without finding faults)
# and the stand-in core, whose Asio coroutines clang 14 misreads (branch clones where there are none).
tidy_log=$(mktemp)
trap 'rm -f "$tidy_log"' EXIT
# clang 14 finds no <experimental/coroutine> beside libstdc++ and would turn Asio's coroutines off; they are there.
run-clang-tidy -p "$build" -quiet -j "$(nproc)" -extra-arg=-DASIO_HAS_CO_AWAIT=1 -extra-arg=-DASIO_HAS_STD_COROUTINE=1 \
  "^$PWD/(src|tools/(demo-control-plane|embed-assets|orlactl))/.*\.cpp\$" >"$tidy_log" 2>&1 || failed+=(clang-tidy)
# Only the findings: not the commands run nor the counts of warnings from outside our code.
grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=|^clang-tidy-14 |^Running clang-tidy' "$tidy_log" || true

echo "--- eslint, prettier (ui/)"
(cd ui && npm run --silent lint) || failed+=(eslint)
(cd ui && npm run --silent format:check) || failed+=(prettier)

if ((${#failed[@]})); then
  echo "style: failed: ${failed[*]}"
  exit 1
fi
echo "style: clean"
