#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test under CTest.
# Windows come from Xvfb and graphics from Mesa's lavapipe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" -DKESTREL_WERROR=ON

xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  display=:$((90 + RANDOM % 400))
  Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=$display
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
fi
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true' EXIT

icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
[ -f "$icd" ] && export VK_ICD_FILENAMES=$icd
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk}

cd "$root/build"
ctest --output-on-failure --parallel "$(nproc)" --timeout 600
