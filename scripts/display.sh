# Sourced by the test and benchmark scripts: the environment the program's
# windows, graphics and sound need without a desktop. Starts a private Xvfb
# when there is no display (its pid in xvfb_pid, for the caller's exit trap),
# pins Vulkan to Mesa's lavapipe and sound to SDL's disk driver.
xvfb_pid=""
if [ -z "${DISPLAY:-}" ]; then
  # Let Xvfb pick a free display number itself, so parallel runs never share one.
  # -noreset: by default the server resets when its last client disconnects,
  # and a client connecting meanwhile (a program started the moment the one
  # before it exited) fails to open the display.
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 30 number <"$fifo" || { echo "Xvfb did not start" >&2; exit 1; }
  rm -f "$fifo"
  export DISPLAY=:$number
fi

icd=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json
[ -f "$icd" ] && export VK_ICD_FILENAMES=$icd
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-disk}
