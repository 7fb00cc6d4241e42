#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test under CTest.
# Windows come from Xvfb and graphics from Mesa's lavapipe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
# The sanitizer stress tests are required here: without the compiler's
# sanitizer runtime the configure step fails instead of leaving them out.
"$root/scripts/build.sh" -DKESTREL_WERROR=ON -DKESTREL_REQUIRE_SANITIZER_TESTS=ON

logs=$(mktemp -d)
trap '[ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$logs"' EXIT
source "$root/scripts/display.sh"

cd "$root/build"
# Tests that hold real time to tight bounds (a sleep within 100 us, a hot-plug
# within 300 ms, a 60 Hz tick, the silent sound clock's real-time rate) run one
# at a time after the rest, so the other tests' load cannot push them past
# their bounds.
timed='^(IdleThrottle\.Sleeps|FrameLimiter\.RealClock|Xapi\.HotPlug|VerticalBlankTest\.|RecorderTest\.BatchPublishedJustBeforeShutdown|OutputDevice\.WithoutADeviceStreamPacketsAndCursorsKeepRealTime)'

# Runs ctest with the given arguments, keeping its console output and each
# test's output (LastTest.log, which the next run replaces) under name.
run_ctest() {
  local name=$1 rc=0
  shift
  ctest --output-on-failure --timeout 600 "$@" 2>&1 | tee "$logs/$name.out" || rc=$?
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
