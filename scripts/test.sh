#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test under CTest.
# Windows come from Xvfb and graphics from Mesa's lavapipe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" -DKESTREL_WERROR=ON

xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  # Let Xvfb pick a free display number itself, so parallel runs never share one.
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 30 number <"$fifo" || { echo "Xvfb did not start" >&2; exit 1; }
  rm -f "$fifo"
  export DISPLAY=:$number
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT

icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
[ -f "$icd" ] && export VK_ICD_FILENAMES=$icd
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk}

cd "$root/build"
# Tests that hold real time to tight bounds (a sleep within 100 us, a hot-plug
# within 300 ms, a 60 Hz tick) run one at a time after the rest, so the other
# tests' load cannot push them past their bounds.
timed='^(IdleThrottle\.Sleeps|FrameLimiter\.RealClock|Xapi\.HotPlug|VerticalBlankTest\.|RecorderTest\.BatchPublishedJustBeforeShutdown)'
status=0
ctest --output-on-failure --parallel "$(nproc)" --timeout 600 -E "$timed" || status=$?
ctest --output-on-failure --timeout 600 -R "$timed" || status=$?
exit "$status"
