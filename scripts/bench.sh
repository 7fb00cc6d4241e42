#!/usr/bin/env bash
# Builds every benchmark, runs each once and prints one table: benchmark, our
# figure, the native baseline's measured in the same run, the ratio ours /
# baseline, the goal it is held to, and whether it was met.
#
#   scripts/bench.sh [--quick]
#
# --quick runs a few iterations of each, only to show that every benchmark
# still runs and yields its ratio (CI does this); its figures mean nothing and
# no goal is judged. Either way the script fails only when a benchmark fails
# or prints no result, never on a figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1
"$root/scripts/deps.sh"
"$root/scripts/build.sh"

logs=$(mktemp -d)
trap '[ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$logs"' EXIT
source "$root/scripts/display.sh"

# Plain output: colour codes would stand before the result rows.
args=(--benchmark_color=false)
if ((quick)); then
  export KESTREL_BENCH_QUICK=1
  args+=(--benchmark_min_time=0.01)
fi

cd "$root/build/bench"
failed=()
ran=0
for exe in *; do
  [ -f "$exe" ] && [ -x "$exe" ] && [ "${exe%.so}" = "$exe" ] || continue
  echo "== $exe"
  ran=$((ran + 1))
  rc=0
  # Without colour codes: a reporter of its own colours its output whatever the flags say.
  "./$exe" "${args[@]}" 2>"$logs/$exe.err" | sed 's/\x1b\[[0-9;]*m//g' >"$logs/$exe.out" || rc=$?
  if ((rc != 0)) || ! grep -q '^result: ' "$logs/$exe.out"; then
    failed+=("$exe (exit $rc)")
    tail -n 20 "$logs/$exe.err" "$logs/$exe.out" >&2 || true
  fi
done

echo
((quick)) && echo "Quick mode: a few iterations each; the figures only show that every benchmark runs."
# The last row of each name (a benchmark that runs repeatedly prints one per run).
{
  echo "benchmark|ours|native baseline|ratio|goal|met"
  cat "$logs"/*.out | sed -n 's/^result: //p' | awk -F' [|] ' '{ row[$1] = $0; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    END { for (i = 1; i <= n; ++i) print row[order[i]] }' | sed 's/ | /|/g'
} | column -t -s '|' -o ' | '

echo
((${#failed[@]})) && echo "failed or printed no result: ${failed[*]}" >&2
echo "benchmarks: $((ran - ${#failed[@]})) passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
