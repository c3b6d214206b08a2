#!/usr/bin/env bash
# Sets up (installs what is missing), builds what is stale and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cd build
# Most end-to-end tests wait on timers and peers, so the suite runs four tests a core, up to
# sixteen at once (more would only crowd the machine's memory and links).
cores=$(nproc)
jobs=$((cores * 4 < 16 ? cores * 4 : 16))
jobs=$((jobs > cores ? jobs : cores))
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
