#!/usr/bin/env bash
# Sets up (installs what is missing), builds what is stale and runs the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cd build
# Most end-to-end tests wait on timers and peers, so the suite runs six tests a core, up to
# forty-eight at once (more would only crowd the machine's memory and links). The tests that
# keep a core busy also take one of the machine's cores each (their RESOURCE_GROUPS), so that
# no more of them run at once than there are cores; the tests that drive a browser take one of
# as many browser places.
cores=$(nproc)
jobs=$((cores * 6 < 48 ? cores * 6 : 48))
slots=$((cores > 2 ? cores : 2))
cat >resources.json <<JSON
{"version": {"major": 1, "minor": 0}, "local": [{"cores": [{"id": "machine", "slots": $slots}],
  "browsers": [{"id": "machine", "slots": $slots}]}]}
JSON
status=0
ctest --output-on-failure -j "$jobs" --resource-spec-file resources.json --timeout 600 "$@" || status=$?
if ((status != 0)); then
  # Whoever reads only the run's last lines still sees why each test failed: its failure
  # messages again, a few lines each, or the end of its output when it has none (a crash or
  # a time-out).
  echo "Why they failed:"
  cut -d: -f2- Testing/Temporary/LastTestsFailed.log | head -n 5 | while read -r name; do
    echo "--- $name"
    awk -v name="$name" '
      function tail_if_silent(  i) {
        if (!inside || printed) return
        for (i = (seen > 15 ? seen - 15 : 0); i < seen; i++) print last[i % 15]
      }
      $0 ~ "^[0-9]+/[0-9]+ Testing: " {
        tail_if_silent()
        inside = (substr($0, index($0, ": ") + 2) == name); printed = 0; seen = 0; left = 0
      }
      !inside { next }
      { line = substr($0, 1, 300); last[seen++ % 15] = line }
      /: Failure$/ { left = 12 }
      left > 0 { print line; left--; printed = 1 }
      END { tail_if_silent() }
    ' Testing/Temporary/LastTest.log | head -c 4000 || true
  done
fi
exit "$status"
