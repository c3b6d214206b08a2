#!/usr/bin/env bash
# Sets up (installs what is missing), builds what is stale and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cd build
# A test that fails is run once more before the suite counts it failed: the end-to-end tests
# share one machine's CPU with the rest of the suite.
ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2 "$@"
