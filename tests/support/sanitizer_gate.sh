#!/usr/bin/env bash
# Runs one test command of a sanitizer build (the build's test launcher) and fails it when any process it
# started wrote a sanitizer report: the window, orlactl and the core are children whose output a test does
# not always read, so every process reports into a private folder that is checked at the end.
set -u
reports=$(mktemp -d "${TMPDIR:-/tmp}/orla-sanitizer.XXXXXX") || exit 1
for options in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
  export "$options=${!options:+${!options}:}log_path=$reports/report"
done
"$@"
status=$?
if compgen -G "$reports/report.*" >/dev/null; then
  echo "sanitizer reports of this test (one file per process):" >&2
  for report in "$reports"/report.*; do
    echo "--- ${report##*/}" >&2
    cat "$report" >&2
  done
  [ "$status" -ne 0 ] || status=1
fi
rm -rf "$reports"
exit "$status"
