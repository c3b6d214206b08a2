#!/usr/bin/env bash
# Sets up (installs what is missing), builds what is stale and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600 "$@"
