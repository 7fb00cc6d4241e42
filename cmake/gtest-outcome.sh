#!/usr/bin/env bash
# Runs a GoogleTest executable that CTest registers as one test and turns its
# outcome into one CTest can read without guessing: the program's own exit
# code when it failed or crashed, 77 (the test's SKIP_RETURN_CODE) when every
# test passed but at least one skipped, 0 otherwise. CTest's skip pattern
# would outrank the exit code, so a failing executable that also skipped a
# test would read "Skipped" and the run would pass.
#   gtest-outcome.sh COMMAND [ARGS...]
set -uo pipefail
output=$(mktemp)
trap 'rm -f "$output"' EXIT
"$@" 2>&1 | tee "$output"
rc=${PIPESTATUS[0]}
if ((rc != 0)); then
  # 77 is the skip code: a program that happens to exit with it still failed.
  ((rc == 77)) && rc=1
  exit "$rc"
fi
if grep -q '^\[  SKIPPED \]' "$output"; then
  exit 77
fi
exit 0
