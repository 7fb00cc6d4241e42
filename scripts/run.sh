#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program from build/bin.
#
# With no game in build/bin/assets (no default.xbe, no .iso) it runs the
# bundled synthetic test title instead, so a fresh checkout shows the runtime
# at work: the test executable (which accepts only that title) is set up in
# build/demo with the title, the stand-in translator and clang/lld, prepares
# the guest module and boots it; the title draws its graphics frame (a
# triangle textured with 16 colours), persists it to
# build/demo/userdata/hdd/display.bin and keeps presenting it until the
# window is closed. It reads pad 0 every frame, so F10 opens the display
# settings menu and the arrows and Return (or a pad) drive it.
#
# It builds only what it starts: the program, or for the test title the test
# executable with the shader compiler module, the title and the stand-in
# translator (no test suite, no benchmark). When no file or folder of the
# tree is newer than the last such build and no package was installed or
# removed since, it starts at once without a build step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

bin="$root/build/bin"
shopt -s nullglob nocaseglob
games=("$bin"/assets/default.xb[e] "$bin"/assets/*.iso)
shopt -u nullglob nocaseglob
kit="$root/build/tests/kit"
target=kestrel_demo program="$kit/Kestrelmoor"
if [ ${#games[@]} -gt 0 ]; then
  target=Kestrelmoor program="$bin/Kestrelmoor"
fi

stamp="$root/build/.run-built-$target"
changed() {
  [ ! -f "$stamp" ] || [ ! -x "$program" ] || [ ! "$stamp" -nt /var/lib/dpkg/status ] ||
    [ -n "$(find "$root" \( -path "$root/build" -o -path "$root/build-*" -o -path "$root/.git" \) -prune -o \
      -newer "$stamp" -print -quit)" ]
}
if changed; then
  # Stamped with the time the build started, so an edit made meanwhile is
  # seen by the next start.
  touch "$stamp.new"
  "$root/scripts/build.sh" "$target"
  mv -f "$stamp.new" "$stamp"
fi

if [ "$target" = Kestrelmoor ]; then
  exec "$bin/Kestrelmoor" "$@"
fi

demo="$root/build/demo"
echo "run.sh: no game in $bin/assets; running the bundled test title in $demo"
mkdir -p "$demo/assets/data" "$demo/userdata"
cp -f "$kit/Kestrelmoor" "$demo/Kestrelmoor"
cp -f "$kit/libkestrel-shaderc.so" "$demo/libkestrel-shaderc.so"
rm -rf "$demo/compiler"
cp -a "$kit/compiler" "$demo/compiler"
cp -f "$kit/configs/title.toml" "$demo/compiler/config/game.toml"
cp -f "$kit/assets/default.xbe" "$demo/assets/default.xbe"
printf 'hello from the test title\n' > "$demo/assets/data/hello.txt"
printf 'read me\n' > "$demo/assets/readme.txt"
# The flags pick the title's graphics run and keep it presenting.
: > "$demo/assets/graphics.flag"
: > "$demo/assets/loop.flag"
rm -f "$demo/userdata/hdd/display.bin"
cd "$demo"
status=0
./Kestrelmoor "$@" || status=$?
echo "run.sh: the test title ended with exit code $status"
if [ -f "$demo/userdata/hdd/display.bin" ]; then
  echo "run.sh: its frame is in $demo/userdata/hdd/display.bin"
else
  echo "run.sh: it persisted no frame; see $demo/userdata/logs"
fi
exit "$status"
