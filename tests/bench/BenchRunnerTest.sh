#!/usr/bin/env bash
# scripts/bench-run.sh on a folder holding one benchmark program, once per
# case of tests/bench/BenchErrorFixture.cpp: a clean run passes with its rows;
# any error, or a crash after the rows are out, fails the run, names the
# program and the message on one line, and no row of an errored benchmark
# carries a figure.
#   BenchRunnerTest.sh BENCH_RUN_SCRIPT FIXTURE_PROGRAM
set -uo pipefail
runner=$1
fixture=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bench"
ln -s "$fixture" "$work/bench/fixture_bench"

# case | exit wanted (0 or fail) | message the failure line names | rows wanted | rows that must not appear
cases=(
  "ok|0||fixture: variant 0;fixture: variant 1|"
  "errored-variant|fail|variant 1 lost its frame|fixture: variant 0|fixture: variant 1"
  "missing-lookup|fail|BM_NoSuchBenchmark||fixture: a lookup"
  "errored-lookup|fail|the baseline program exited 2||fixture: a lookup"
  "plain-reporter|fail|the baseline program exited 2|fixture: variant 0|"
  "abort-after-row|fail|exited 134||"
)
failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name wanted message rows absent <<<"$entry"
  rc=0
  KESTREL_BENCH_FIXTURE_CASE=$name "$runner" "$work/bench" --benchmark_color=false \
    >"$work/out" 2>"$work/err" || rc=$?
  problems=()
  if [ "$wanted" = 0 ]; then
    ((rc == 0)) || problems+=("exit $rc, wanted 0")
  else
    ((rc != 0)) || problems+=("exit 0, wanted a failure")
    grep -q "passed, 0 failed" "$work/out" && problems+=("the summary counts no failure")
    # One line names the program and the message.
    cat "$work/out" "$work/err" | grep -F "fixture_bench" | grep -qF "$message" ||
      problems+=("no line names fixture_bench and \"$message\"")
  fi
  IFS=';' read -ra present <<<"$rows"
  for row in "${present[@]}"; do
    grep -E "^$row +\| [0-9]" "$work/out" >/dev/null || problems+=("no row \"$row\" with a figure")
  done
  if [ -n "$absent" ]; then
    grep -F "$absent" "$work/out" | grep -E "\| [0-9.e+-]+ ns" >/dev/null && problems+=("a row \"$absent\" with a figure")
  fi
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    echo "FAILED case $name: ${problems[*]}"
    echo "--- standard output"; cat "$work/out"; echo "--- standard error"; cat "$work/err"
  else
    echo "ok case $name"
  fi
done
((failures == 0))
