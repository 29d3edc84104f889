#!/usr/bin/env bash
# Builds the Debian package build-package/package/orlanet_<version>_<arch>.deb from a release build.
#
#   ORLA_CORE=/path/to/sing-box      the real core to ship; without it the package carries the project's
#                                    stand-in core and is a development package (version <version>~dev)
#   ORLA_RULESETS=/path/to/folder    the core's rule sets (<tag>.srs) to ship in /usr/lib/orlanet/rulesets
#   ORLA_PACKAGE_BUILD_DIR           the build folder (default build-package)
#   ORLA_JOBS                        parallel build jobs (default: the number of processors)
#
# The release's own settings (service hosts, update mirrors and key, root certificates) are CMake cache
# variables, passed as arguments: ./scripts/package.sh -DORLA_UPDATE_PUBKEY=… -DORLA_API_ROOT_CA_FILES=…
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

absolute() { [ -z "$1" ] || realpath -e -- "$1"; }
core=$(absolute "${ORLA_CORE:-}")
rulesets=$(absolute "${ORLA_RULESETS:-}")
build=${ORLA_PACKAGE_BUILD_DIR:-build-package}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DORLA_TEST_BUILD=OFF \
  -DORLA_PACKAGE_CORE="$core" -DORLA_PACKAGE_RULESETS="$rulesets" "$@"
cmake --build "$build" -j "${ORLA_JOBS:-$(nproc)}"
(cd "$build" && cpack --config CPackConfig.cmake)
ls -1 "$build"/package/orlanet_*.deb
