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
# A new copy it cannot finish (a full disk) is removed and the start stops;
# one a killed start left is removed by the next start.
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

# A new copy is written beside the file it replaces, named after it with
# ".run-new-" and the process id of the start writing it. One that could not
# be finished (a full disk) is removed, and this start stops.
not_copied() {
  rm -f "$2"
  echo "run.sh: could not copy $1 to $3 (the reason is above); the partial copy is removed" >&2
  exit 1
}

# Removes the new copies earlier starts left (killed mid-copy) in the demo
# folder, its compiler/ and assets/ (userdata is the program's): a leftover
# in compiler/ would change the guest module's build key. Another start
# running now keeps its copies: its process is still there.
remove_left_copies() {
  local path pid folder
  while IFS= read -r -d '' path; do
    pid=${path##*.run-new-}
    [[ $pid =~ ^[0-9]+$ ]] || continue
    [ "$pid" != "$$" ] && [ -e "/proc/$pid" ] && continue
    rm -f "$path" || true
  done < <(
    find "$demo" -maxdepth 1 -name '*.run-new-*' -print0
    for folder in compiler assets; do
      [ ! -d "$demo/$folder" ] || find "$demo/$folder" -name '*.run-new-*' -print0
    done
  )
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
    ln -sfn "$target" "$tmp" || not_copied "$src" "$tmp" "$dst"
  else
    if [ "$has" = f ] && [ "$has_size" = "$size" ] && cmp -s "$src" "$dst"; then
      [ "$has_mode" = "$mode" ] || chmod "$mode" "$dst"
      return 0
    fi
    cp -p "$src" "$tmp" || not_copied "$src" "$tmp" "$dst"
  fi
  [ "$has" != d ] || rm -rf "$dst"
  mv -fT "$tmp" "$dst" || not_copied "$src" "$tmp" "$dst"
}

# The same for a file holding text.
place_text() {
  local text=$1 dst=$2 tmp="$2.run-new-$$" has mode size
  read -r has mode size _ <<<"$(info "$dst")"
  [ "$has" = f ] && [ "$size" = "${#text}" ] && [ "$(<"$dst")" = "${text%$'\n'}" ] && return 0
  printf '%s' "$text" > "$tmp" || not_copied "its text" "$tmp" "$dst"
  mv -fT "$tmp" "$dst" || not_copied "its text" "$tmp" "$dst"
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
# A link whose folder is not there (a disk not mounted) is the user's to
# mend: nothing is made in its place.
if [ -L "$demo/userdata" ] && [ ! -e "$demo/userdata" ]; then
  echo "run.sh: $demo/userdata is a symbolic link to $(readlink "$demo/userdata"), a folder that is missing" >&2
  exit 1
fi
mkdir -p "$demo/assets/data" "$demo/userdata"
remove_left_copies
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
# or have run before; a frame or log counts as this run's when it is not the
# file it was before the start. Times alone cannot tell: they move in steps
# of some milliseconds, so a file written in the step the start began in
# looks no newer; a new file (rotated, renamed over) or a grown one can.
instance=$(instance_of "$@")
hdd="$demo/userdata/hdd" log="$demo/userdata/logs/kestrelmoor.log"
if ((instance >= 2)); then
  hdd="$demo/userdata/hdd$instance" log="$demo/userdata/logs/kestrelmoor-$instance.log"
fi
# Device, inode, size and time to the nanosecond; empty when missing.
identity() { stat -L -c '%d %i %s %.9Y' -- "$1" 2>/dev/null || true; }
# Whether file $1 is there and is not the one identity() described as $2.
written() {
  local now
  now=$(identity "$1")
  [ -n "$now" ] && [ "$now" != "$2" ]
}
# The text added since the start to the log the start found: a copy starting
# meanwhile keeps that file as its previous log and begins a new one. Only
# regular files are read: a FIFO at the path would hold the reading.
added_to_found_log() {
  local path now size now_size
  [ -n "$log_before" ] || return 0
  for path in "$log" "${log%.log}.previous.log"; do
    [ -f "$path" ] || continue
    now=$(identity "$path")
    [ "${now% * *}" = "${log_before% * *}" ] || continue
    read -r _ _ size _ <<<"$log_before"
    read -r _ _ now_size _ <<<"$now"
    ((now_size >= size)) || size=0
    tail -c +"$((size + 1))" -- "$path" || true
  done
}
# The log, when it is a file made since the start.
made_log() {
  local now
  [ -f "$log" ] || return 0
  now=$(identity "$log")
  [ -n "$now" ] && [ "${now% * *}" != "${log_before% * *}" ] || return 0
  cat -- "$log" || true
}
# Whether some process holds the instance's folder, as a running copy holds
# it: read from /proc/locks, so looking takes no lock that a copy starting
# this moment would find taken. A file system whose device numbers differ
# there reads as not held.
instance_held() {
  local dev ino id
  read -r dev ino < <(stat -L -c '%d %i' -- "$hdd" 2>/dev/null) || return 1
  id=$(printf '%02x:%02x:%s' $(((dev >> 8) & 0xfff)) $(((dev & 0xff) | ((dev >> 12) & 0xfff00))) "$ino")
  grep -qE "FLOCK +ADVISORY +WRITE +[0-9]+ $id " /proc/locks 2>/dev/null
}
# Whether the program refused this start because another copy runs as its
# instance: it then ends with exit code 1 after adding its refusal, naming
# this instance's folder and log, to that copy's log, and the frame that copy
# writes meanwhile is not this run's. The refusal is told by the log the
# start found; a log made since is this run's own (another start was refused
# while it ran) unless another copy still holds the instance.
refused() {
  [ "$status" = 1 ] || return 1
  local line="is already running as instance $((instance < 1 ? 1 : instance)) from this folder"
  line+=" (userdata/${hdd##*/}, log userdata/logs/${log##*/})"
  added_to_found_log | grep -qF "$line" && return 0
  instance_held && made_log | grep -qF "$line"
}
frame_before=$(identity "$hdd/display.bin") log_before=$(identity "$log")
cd "$demo"
status=0
./Kestrelmoor "$@" || status=$?
echo "run.sh: the test title ended with exit code $status"
if ! refused && written "$hdd/display.bin" "$frame_before"; then
  echo "run.sh: its frame is in $hdd/display.bin"
elif written "$log" "$log_before"; then
  echo "run.sh: it persisted no frame in $hdd; see $log"
else
  echo "run.sh: it persisted no frame and wrote no log; its messages are above"
fi
exit "$status"
