#!/usr/bin/env bash
# Runs every benchmark executable in a folder once and prints one table:
# benchmark, our figure, the native baseline's measured in the same run, the
# ratio ours / baseline, the goal it is held to, and whether it was met.
# scripts/bench.sh calls it on build/bench after building; the arguments after
# the folder go to every executable.
#
#   scripts/bench-run.sh FOLDER [ARGUMENT...]
#
# With KESTREL_BENCH_QUICK set the table says its figures mean nothing. The
# script fails when an executable exits with an error, prints no result, or
# any of its benchmarks reports an error (an errored benchmark prints no row);
# each failure is one line "failed: EXECUTABLE: MESSAGE". Never on a figure.
set -euo pipefail
dir=$1
shift
args=("$@")
quick=0
[ -n "${KESTREL_BENCH_QUICK:-}" ] && quick=1
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

cd "$dir"
failed=()   # one line per failure: "EXECUTABLE: what went wrong"
ran=0
bad=0
for exe in *; do
  [ -f "$exe" ] && [ -x "$exe" ] && [ "${exe%.so}" = "$exe" ] || continue
  echo "== $exe"
  ran=$((ran + 1))
  rc=0
  # Without colour codes: a reporter of its own colours its output whatever the flags say.
  "./$exe" "${args[@]}" 2>"$logs/$exe.err" | sed 's/\x1b\[[0-9;]*m//g' >"$logs/$exe.out" || rc=$?
  # A benchmark's error: Google Benchmark's console line for a run that
  # reported one ("NAME ERROR OCCURRED: 'MESSAGE'", the message's first line
  # here), or the benchmark support's own "error: MESSAGE".
  mapfile -t errors < <(sed -n -e "s/^\(.*[^ ]\) *ERROR OCCURRED: '\(.*\)/\1: \2/" -e "t quote" -e 's/^error: //p' \
    -e 'b' -e ':quote' -e "s/'\$//" -e 'p' "$logs/$exe.out")
  before=${#failed[@]}
  for e in "${errors[@]}"; do failed+=("$exe: $e"); done
  ((rc != 0)) && failed+=("$exe: exited $rc")
  grep -q '^result: ' "$logs/$exe.out" || failed+=("$exe: printed no result")
  if ((${#failed[@]} > before)); then
    bad=$((bad + 1))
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
for f in "${failed[@]}"; do echo "failed: $f"; done
echo "benchmarks: $((ran - bad)) passed, $bad failed"
((bad == 0))
