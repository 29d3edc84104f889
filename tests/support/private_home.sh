#!/usr/bin/env bash
# Runs a test command that is not a test executable of ours (the window tests, the interface's unit tests, the
# packaging) in a home of its own, as tests/support/private_home.cpp does for the test executables: HOME and
# the XDG folders in a fresh temporary folder, removed afterwards.
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/orla-test-home-XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
export HOME=$home ORLA_TEST_PRIVATE_HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.local/state XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
"$@"
