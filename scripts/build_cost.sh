#!/usr/bin/env bash
# Times the README's two commands on a fresh clone, as a new machine or CI meets them:
# setup (configure and build) and the test command, on the given number of cores, with a
# ccache of its own that starts empty. Prints wall and CPU time of each and the slowest
# objects of the build (the product's and the fuzz build's). Never run by the suite.
#
#   scripts/build_cost.sh [--cores N | --cpus LIST] [--rev REV] [--keep DIR] [--setup-only]
#
# --cores N pins everything to CPUs 0..N-1 (default: every CPU), --cpus to a taskset list
# such as 2,3; --rev picks the commit to clone (default HEAD); --keep leaves the clone in
# DIR instead of a temporary folder.
set -euo pipefail
cd "$(dirname "$0")/.."

cpus="0-$(($(nproc) - 1))"
rev=HEAD
keep=""
setup_only=0
while (($#)); do
  case $1 in
    --cores) cpus="0-$(($2 - 1))"; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --rev) rev=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    --setup-only) setup_only=1; shift ;;
    *) echo "build_cost: unknown argument '$1' (see the comment at the top of $0)" >&2; exit 2 ;;
  esac
done

commit=$(git rev-parse --verify "$rev^{commit}")
status=0
if [[ -n $keep ]]; then
  [[ -e $keep ]] && { echo "build_cost: $keep exists; name a folder that does not" >&2; exit 2; }
  clone=$keep
else
  # Beside this repository, as its own checkout lives: not under /tmp, which the end-to-end
  # tests' machines replace with their own, and not under a folder other users may write to
  # (such as /var/tmp), where the deep leak test refuses to run the clone's program as root.
  # Open to all, as the tests run some of the program's commands as nobody.
  clone=$(mktemp -d "$(dirname "$PWD")/trelm-build-cost.XXXXXX")
  chmod 0755 "$clone"
  # Removed at the end, unless a command failed: then its logs stay for reading.
  trap '((status == 0)) && rm -rf "$clone"' EXIT
fi
git clone -q --no-local "$PWD" "$clone/src" && git -C "$clone/src" checkout -q "$commit"
export CCACHE_DIR=$clone/ccache
cores=$(taskset -c "$cpus" nproc)

# Runs one command pinned to the chosen CPUs, its output into a log; prints its wall and
# CPU time (user + system of it and every process it waited for).
timed() {
  local label=$1 log=$2; shift 2
  python3 - "$label" "$cpus" "$log" "$@" <<'EOF'
import os, resource, subprocess, sys, time
label, cpus, log, cmd = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
start = time.monotonic()
with open(log, "w") as out:
    rc = subprocess.call(["taskset", "-c", cpus] + cmd, stdout=out, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL)
wall = time.monotonic() - start
use = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = use.ru_utime + use.ru_stime
print(f"{label}: exit {rc}, wall {wall // 60:.0f} min {wall % 60:.0f} s, "
      f"CPU {cpu / 60:.1f} min (user {use.ru_utime / 60:.1f}, system {use.ru_stime / 60:.1f})",
      file=sys.stderr)
sys.exit(rc)
EOF
}

echo "build_cost: $commit on $cores core(s) (CPUs $cpus), fresh clone in $clone" >&2
cd "$clone/src"
timed setup "$clone/setup.log" ./scripts/setup.sh || status=$?
if ((status == 0 && !setup_only)); then
  timed test "$clone/test.log" ./scripts/test.sh || status=$?
  grep -E '^[0-9]+% tests passed|^Total Test time' "$clone/test.log" >&2 || true
fi
((status == 0)) || echo "build_cost: a command failed; its output is in $clone/*.log" >&2

# Every object's compile time, from the product's build log and the fuzz build's.
python3 - build/.ninja_log build/fuzz/.ninja_log <<'EOF' >&2
import os, re, sys
times = {}
for log in sys.argv[1:]:
    if not os.path.exists(log):
        continue
    for line in open(log):
        fields = line.rstrip("\n").split("\t")
        if len(fields) == 5 and fields[3].endswith(".o"):
            prefix = "fuzz/" if "fuzz" in os.path.dirname(log) else ""
            times[prefix + fields[3]] = (int(fields[1]) - int(fields[0])) / 1000
# A unity batch's object is named after its batch file; its members say what it is.
def members(name):
    batch = re.search(r"/unity/([^/]+/unity_\d+\.cpp)\.o$", name)
    if not batch:
        return ""
    for folder in ("build/unity", "build/fuzz/unity"):
        path = os.path.join(folder, batch.group(1))
        if name.startswith("fuzz/") == ("fuzz" in folder) and os.path.exists(path):
            files = re.findall(r'^#include "(?:\.\./)*([^"]+)"$', open(path).read(), re.MULTILINE)
            return f" ({', '.join(files)})"
    return ""
def show(title, items, count):
    print(title)
    for name, seconds in sorted(items, key=lambda item: -item[1])[:count]:
        print(f"  {seconds:6.1f} s  {name}{members(name)}")
print(f"objects: {len(times)}, {sum(times.values()) / 60:.1f} min of compiling")
show("the slowest:", times.items(), 10)
show("the slowest of the product and the tests:",
     [item for item in times.items() if not item[0].startswith("fuzz/")], 5)
show("the slowest of the fuzz build:",
     [item for item in times.items() if item[0].startswith("fuzz/")], 5)
EOF
exit $status
