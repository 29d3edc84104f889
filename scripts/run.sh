#!/usr/bin/env bash
# Builds OrlaNet (with the stand-in core beside it) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

build=${ORLA_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
exec "$build/bin/orlanet" "$@"
