#!/usr/bin/env bash
# Builds every benchmark, runs each once and prints one table: benchmark, our
# figure, the native baseline's measured in the same run, the ratio ours /
# baseline, the goal it is held to, and whether it was met.
#
#   scripts/bench.sh [--quick]
#
# --quick runs a few iterations of each, only to show that every benchmark
# still runs and yields its ratio (CI does this); its figures mean nothing and
# no goal is judged. Either way the script fails when a benchmark fails,
# reports an error or prints no result, naming the executable and the error,
# never on a figure (scripts/bench-run.sh runs them and prints the table).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1
"$root/scripts/deps.sh"
"$root/scripts/build.sh"

trap '[ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null' EXIT
source "$root/scripts/display.sh"

# Plain output: colour codes would stand before the result rows.
args=(--benchmark_color=false)
if ((quick)); then
  export KESTREL_BENCH_QUICK=1
  args+=(--benchmark_min_time=0.01)
fi
"$root/scripts/bench-run.sh" "$root/build/bench" "${args[@]}"
