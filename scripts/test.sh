#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test under CTest.
# Windows come from Xvfb and graphics from Mesa's lavapipe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"

logs=$(mktemp -d)
trap '[ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$logs"' EXIT
source "$root/scripts/display.sh"

cd "$root/build"
# Tests that measure real time (the idle throttle's sleep, the frame limiter
# on the real clock, a hot-plug, the 60 Hz tick, the render thread's shutdown,
# the silent sound clock's rate) run one at a time after the rest. Their
# bounds hold on a machine whose every core is busy; run alone, their figures
# are also the ones a reader of their output expects.
timed='^(IdleThrottle\.Sleeps|FrameLimiter\.RealClock|Xapi\.HotPlug|VerticalBlankTest\.|RecorderTest\.BatchPublishedJustBeforeShutdown|OutputDevice\.WithoutADeviceStreamPacketsAndCursorsKeepRealTime)'

# Runs ctest with the given arguments, keeping its console output and each
# test's output (LastTest.log, which the next run replaces) under name.
run_ctest() {
  local name=$1 rc=0
  shift
  # A run that finds no test (a build without test suites, a regex matching
  # nothing) is a failure, not a green run.
  ctest --output-on-failure --no-tests=error --timeout 600 "$@" 2>&1 | tee "$logs/$name.out" || rc=$?
  cp Testing/Temporary/LastTest.log "$logs/$name.log" 2>/dev/null || true
  return "$rc"
}

# Every test CTest did not run, with the reason the test gave (the lines
# GoogleTest prints after "Skipped"), so a green run says what it left out.
skip_summary() {
  local listed
  listed=$(sed -n 's/^[[:space:]]*[0-9]\{1,\} - \(.*\) (\(Skipped\|Disabled\|Not Run\))$/\1|\2/p' "$logs"/*.out)
  if [ -z "$listed" ]; then
    echo "Skipped tests: none"
    return
  fi
  echo "Skipped tests ($(printf '%s\n' "$listed" | wc -l)):"
  printf '%s\n' "$listed" | while IFS='|' read -r test kind; do
    reason=$(awk -v want="$test" '
      /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); current = $0; next }
      current == want && /: Skipped$/ { taking = 1; next }
      current == want && taking && /^\[  SKIPPED \]/ { taking = 0; next }
      current == want && taking { text = text (text == "" ? "" : " ") $0 }
      END { print text }' "$logs"/*.log)
    echo "  $test ($kind): ${reason:-no reason printed}"
  done
}

status=0
run_ctest parallel --parallel "$(nproc)" -E "$timed" || status=$?
run_ctest timed -R "$timed" || status=$?
echo
skip_summary
exit "$status"
