#!/usr/bin/env bash
# Configures and builds into build/ with Ninja. Arguments that start with "-"
# go to cmake's configure step (for example -DKESTREL_SUPPORTED_XBE_SHA1=...);
# the others name the targets to build, everything when none is named.
#
# run.sh and test.sh both build through here, so build/ is always configured
# with the same options and neither undoes the other's build: warnings are
# errors, and the sanitizer stress tests are required (without the compiler's
# sanitizer runtime the configure step fails instead of leaving them out).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
options=(-G Ninja -DKESTREL_WERROR=ON -DKESTREL_REQUIRE_SANITIZER_TESTS=ON)
targets=()
for a in "$@"; do
  case "$a" in
    -*) options+=("$a") ;;
    *) targets+=(--target "$a") ;;
  esac
done
# Configured before with these options, the configure step is left out: the
# build step runs cmake again by itself when a CMakeLists.txt or the set of
# sources changed.
signature=$(printf '%s\n' "${options[@]}")
if [ ! -f "$build/build.ninja" ] || [ "$(cat "$build/.configured-with" 2>/dev/null)" != "$signature" ]; then
  cmake -S "$root" -B "$build" "${options[@]}"
  printf '%s\n' "$signature" > "$build/.configured-with"
fi
cmake --build "$build" --parallel "$(nproc)" "${targets[@]}"
