#!/usr/bin/env bash
# Installs what is missing, builds, and runs the program from build/bin.
#
# With no game in build/bin/assets (no default.xbe, no .iso) it runs the
# bundled synthetic test title instead, so a fresh checkout shows the runtime
# at work: the test executable (which accepts only that title) is set up in
# build/demo with the title, the stand-in translator and clang/lld, prepares
# the guest module and boots it; the title draws its graphics frame (a 4x4
# grid of coloured rectangles filling the window), persists it to display.bin
# in the instance's hard disk folder (build/demo/userdata/hdd, or hddN for
# --instance N from 2 to 8) and keeps presenting it until the window is
# closed. It reads pad 0 every frame, so F10 opens the display settings menu
# and the arrows and Return (or a pad) drive it.
#
# Several copies may run from build/demo at once (--instance 2 and up): a
# start replaces only the files that changed, each by renaming a new copy
# over it, so a running copy keeps the files it has open or mapped intact.
#
# It builds only what it starts: the program, or for the test title the test
# executable with the shader compiler module, the title and the stand-in
# translator (no test suite, no benchmark). When no file or folder of the
# tree is newer than the last such build and no package was installed or
# removed since, it starts at once without a build step.
#
# Environment:
#   KESTREL_RUN_BUILD_DIR  run from this build folder as it is: no package
#                          check and no build step (the tests use the build
#                          they run in)
#   KESTREL_DEMO_DIR       the folder the test title is set up and run in
#                          (default: the build folder's demo/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=${KESTREL_RUN_BUILD_DIR:-}
prebuilt=1
if [ -z "$build" ]; then
  build="$root/build"
  prebuilt=0
  "$root/scripts/deps.sh"
fi

bin="$build/bin"
shopt -s nullglob nocaseglob
games=("$bin"/assets/default.xb[e] "$bin"/assets/*.iso)
shopt -u nullglob nocaseglob
kit="$build/tests/kit"
target=kestrel_demo program="$kit/Kestrelmoor"
if [ ${#games[@]} -gt 0 ]; then
  target=Kestrelmoor program="$bin/Kestrelmoor"
fi

stamp="$build/.run-built-$target"
changed() {
  [ ! -f "$stamp" ] || [ ! -x "$program" ] || [ ! "$stamp" -nt /var/lib/dpkg/status ] ||
    [ -n "$(find "$root" \( -path "$root/build" -o -path "$root/build-*" -o -path "$root/.git" \) -prune -o \
      -newer "$stamp" -print -quit)" ]
}
if [ "$prebuilt" = 1 ]; then
  [ -x "$program" ] || { echo "run.sh: $program is missing in $build (build target $target)" >&2; exit 1; }
elif changed; then
  # Stamped with the time the build started, so an edit made meanwhile is
  # seen by the next start.
  touch "$stamp.new"
  "$root/scripts/build.sh" "$target"
  mv -f "$stamp.new" "$stamp"
fi

if [ "$target" = Kestrelmoor ]; then
  exec "$bin/Kestrelmoor" "$@"
fi
# The folder a game goes into, so it is there to be found.
[ "$prebuilt" = 1 ] || mkdir -p "$bin/assets"

# The instance the program runs as, by its own rules: the first argument that
# is "--instance" (the value is the next argument; none means 0),
# "--instance=VALUE" or "--instance" with digits joined on; the value read as
# atoi reads it (blanks, a sign, then digits); 0 when not positive, at most 8.
instance_of() {
  local args=("$@") i rest text negative digits
  for ((i = 0; i < ${#args[@]}; i++)); do
    [[ ${args[i]} == --instance* ]] || continue
    rest=${args[i]#--instance}
    if [ -z "$rest" ]; then
      ((i + 1 < ${#args[@]})) || { echo 0; return; }
      text=${args[i + 1]}
    elif [[ $rest == =* ]]; then
      text=${rest#=}
    elif [[ $rest == [0123456789]* ]]; then
      text=$rest
    else
      continue
    fi
    text=${text#"${text%%[!$' \t\n\v\f\r']*}"}
    negative=0
    case $text in
      -*) negative=1 text=${text:1} ;;
      +*) text=${text:1} ;;
    esac
    digits=${text%%[!0123456789]*}
    digits=${digits#"${digits%%[!0]*}"}
    if [ -z "$digits" ] || [ "$negative" = 1 ]; then echo 0; return; fi
    ((${#digits} > 1)) && { echo 8; return; }
    ((digits > 8)) && digits=8
    echo "$digits"
    return
  done
  echo 0
}

# What a path is, as find prints it: kind (f, l, d, ...), permission bits,
# size and link target; empty when nothing is there.
info() {
  [ -e "$1" ] || [ -L "$1" ] || return 0
  find "$1" -maxdepth 0 -printf '%y %m %s %l'
}

# Puts file or symbolic link src at dst unless dst already is the same (the
# two info() texts may be given). A changed one is written beside dst and
# renamed over it: a running copy that has dst open or mapped keeps the old
# file whole, where writing into it would change the bytes under that copy
# (a rewritten shared library crashes it at its next call into it).
place() {
  local src=$1 dst=$2 tmp="$2.run-new-$$" kind mode size target has has_mode has_size has_target
  read -r kind mode size target <<<"${3-$(info "$src")}"
  read -r has has_mode has_size has_target <<<"${4-$(info "$dst")}"
  if [ "$kind" = l ]; then
    [ "$has" = l ] && [ "$has_target" = "$target" ] && return 0
    ln -sfn "$target" "$tmp"
  else
    if [ "$has" = f ] && [ "$has_size" = "$size" ] && cmp -s "$src" "$dst"; then
      [ "$has_mode" = "$mode" ] || chmod "$mode" "$dst"
      return 0
    fi
    cp -p "$src" "$tmp"
  fi
  [ "$has" != d ] || rm -rf "$dst"
  mv -fT "$tmp" "$dst"
}

# The same for a file holding text.
place_text() {
  local text=$1 dst=$2 has mode size
  read -r has mode size _ <<<"$(info "$dst")"
  [ "$has" = f ] && [ "$size" = "${#text}" ] && [ "$(<"$dst")" = "${text%$'\n'}" ] && return 0
  printf '%s' "$text" > "$dst.run-new-$$"
  mv -fT "$dst.run-new-$$" "$dst"
}

# Makes folder dst hold what folder src holds, through place(); entries src
# no longer has are removed (unlinked: a running copy keeps what it opened).
# Paths in the remaining arguments (relative to dst) are left to the caller.
mirror() {
  local src=$1 dst=$2 rel line
  shift 2
  local own=" $* "
  local -A from=() to=()
  mkdir -p "$dst"
  while IFS= read -r -d '' rel && IFS= read -r -d '' line; do from[$rel]=$line; done \
    < <(find "$src" -mindepth 1 -printf '%P\0%y %m %s %l\0')
  while IFS= read -r -d '' rel && IFS= read -r -d '' line; do to[$rel]=$line; done \
    < <(find "$dst" -mindepth 1 -printf '%P\0%y %m %s %l\0')
  # find lists a folder before what it holds.
  while IFS= read -r -d '' rel; do
    [[ $own == *" $rel "* ]] && continue
    if [ "${from[$rel]%% *}" = d ]; then
      case ${to[$rel]:-} in
        d*) ;;
        "") mkdir "$dst/$rel" ;;
        *) rm -f "$dst/$rel" && mkdir "$dst/$rel" ;;
      esac
    else
      place "$src/$rel" "$dst/$rel" "${from[$rel]}" "${to[$rel]:-}"
    fi
  done < <(find "$src" -mindepth 1 -printf '%P\0')
  for rel in "${!to[@]}"; do
    [[ $own == *" $rel "* || $rel == *.run-new-* ]] && continue
    [ -n "${from[$rel]:-}" ] || rm -rf "${dst:?}/$rel"
  done
}

demo=${KESTREL_DEMO_DIR:-$build/demo}
echo "run.sh: no game in $bin/assets; running the bundled test title in $demo"
mkdir -p "$demo/assets/data" "$demo/userdata"
place "$kit/Kestrelmoor" "$demo/Kestrelmoor"
place "$kit/libkestrel-shaderc.so" "$demo/libkestrel-shaderc.so"
mirror "$kit/compiler" "$demo/compiler" config/game.toml
place "$kit/configs/title.toml" "$demo/compiler/config/game.toml"
place "$kit/assets/default.xbe" "$demo/assets/default.xbe"
place_text $'hello from the test title\n' "$demo/assets/data/hello.txt"
place_text $'read me\n' "$demo/assets/readme.txt"
# The flags pick the title's graphics run and keep it presenting.
place_text '' "$demo/assets/graphics.flag"
place_text '' "$demo/assets/loop.flag"

# The program's folder and log for this instance. Nothing is deleted there:
# another copy may be running as this instance (this start is then refused)
# or have run before; a frame counts as this run's when written after the
# start.
instance=$(instance_of "$@")
hdd="$demo/userdata/hdd" log="$demo/userdata/logs/kestrelmoor.log"
if ((instance >= 2)); then
  hdd="$demo/userdata/hdd$instance" log="$demo/userdata/logs/kestrelmoor-$instance.log"
fi
started=$(mktemp)
trap 'rm -f "$started"' EXIT
cd "$demo"
status=0
./Kestrelmoor "$@" || status=$?
echo "run.sh: the test title ended with exit code $status"
if [ "$hdd/display.bin" -nt "$started" ]; then
  echo "run.sh: its frame is in $hdd/display.bin"
elif [ "$log" -nt "$started" ]; then
  echo "run.sh: it persisted no frame in $hdd; see $log"
else
  echo "run.sh: it persisted no frame and wrote no log; its messages are above"
fi
exit "$status"
