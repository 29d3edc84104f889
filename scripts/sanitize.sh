#!/usr/bin/env bash
# Builds the C++ suites with sanitizers, in a build folder of their own, and runs them.
#
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, every C++ suite and the window
#                              tests (scripts/test.sh runs this beside the normal build)
#   scripts/sanitize.sh tsan   ThreadSanitizer, the suites that run threads, child processes and servers
#                              (CTest labels "threads", "update", "standin", "demo", "postconnect", "n3")
#
# Any report fails the test that caused it. Leak checks stay on except in the window processes (GTK and
# WebKit keep their allocations to the end by design). Extra arguments go to ctest (e.g. -R Orlactl).
# ORLA_SANITIZE_BUILD_DIR overrides the folder (build-asan, build-tsan), ORLA_JOBS the parallel jobs
# (ORLA_WINDOW_SLOTS the window tests among them, one per two cores unless set: tests/e2e/CMakeLists.txt);
# ORLA_UI_PREBUILT names an interface another build folder built (<build>/ui/dist), which the asan build then
# embeds instead of building it again with npm (scripts/test.sh passes the normal build's), and
# ORLA_STANDIN_CORE_PREBUILT a stand-in core (<build>/bin/sing-box) it runs instead of its own (likewise).
# ORLA_SANITIZE_LEAVE_OUT names more CTest labels to leave out, as alternatives of a regular expression
# (scripts/test.sh: "e2e|layout", since its normal build runs the window tests).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
case "$kind" in
  asan)
    sanitizers=address,undefined
    # The page the window tests load: the one a normal build folder already built, when it names it.
    prebuilt=${ORLA_UI_PREBUILT:-}
    [[ -f $prebuilt/index.html ]] || prebuilt=""
    # The stand-in core the tests start as a child: likewise a normal build's, when one is named. It is test
    # equipment for a third party's program; the client's own programs and libraries are always built here.
    core=${ORLA_STANDIN_CORE_PREBUILT:-}
    [[ -x $core ]] || core=""
    options=(-DORLA_UI_PREBUILT="$prebuilt" -DORLA_STANDIN_CORE_PREBUILT="$core")
    # The interface's unit tests are not C++; the package tests only pack what the normal build checks.
    selection=(-LE "^(ui|package${ORLA_SANITIZE_LEAVE_OUT:+|$ORLA_SANITIZE_LEAVE_OUT})\$")
    ;;
  tsan)
    sanitizers=thread
    options=(-DORLA_BUILD_SHELL=OFF -DORLA_BUILD_UI=OFF)  # no window among the threaded suites
    # Not "api": its deadline tests (TLS attempts of 400-900 ms) cannot hold under TSan's slowdown; the request
    # path's threads run here through the upload, refresh and account suites.
    selection=(-L '^(threads|update|standin|demo|postconnect|n3)$')
    ;;
  *)
    echo "usage: $0 asan|tsan [ctest options...]" >&2
    exit 2
    ;;
esac
shift

./scripts/setup.sh
build=${ORLA_SANITIZE_BUILD_DIR:-build-$kind}
jobs=${ORLA_JOBS:-$(nproc)}
cmake -S . -B "$build" -DORLA_TEST_BUILD=ON -DCMAKE_BUILD_TYPE=Sanitize -DORLA_SANITIZE=$sanitizers "${options[@]}"
cmake --build "$build" -j "$jobs"

export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
# TSan's default second chance at a report (its history size) is too short for the long-lived threads here.
# The suppressions name only uninstrumented system libraries (see the file).
export TSAN_OPTIONS=${TSAN_OPTIONS:-history_size=4 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp}
xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
  ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$jobs" "${selection[@]}" "$@"
