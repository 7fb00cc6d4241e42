#!/usr/bin/env bash
# Configures this tree as a Release build with warnings as errors, in a folder
# of its own, and compiles the given translation units there with the flags
# the project gives them. The optimiser of a Release build inlines more (the
# standard library's string building) and so warns where the default build
# type does not; a whole Release build takes too long for the suite, so the
# files it has warned about before are compiled here.
#   ReleaseWarningsTest.sh SOURCE_DIR CXX_COMPILER LAUNCHER SOURCE...
# LAUNCHER (the build's compiler launcher) may be empty; each SOURCE is
# relative to SOURCE_DIR.
set -uo pipefail
source_dir=$1
compiler=$2
launcher=$3
shift 3
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
build="$top/release build"
options=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_WERROR=ON -DKESTREL_SANITIZER_TESTS=OFF
         -DCMAKE_CXX_COMPILER="$compiler")
[ -z "$launcher" ] || options+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
if ! cmake -S "$source_dir" -B "$build" "${options[@]}" >"$top/configure.log" 2>&1; then
  cat "$top/configure.log"
  echo "FAIL: the tree did not configure as a Release build"
  exit 1
fi
failures=0
for source in "$@"; do
  # "FILE^" is Ninja's name for the object built from FILE.
  if cmake --build "$build" --target "$source_dir/$source^" >"$top/build.log" 2>&1; then
    echo "ok: $source compiles in Release with warnings as errors"
  else
    cat "$top/build.log"
    echo "FAIL: $source does not compile in Release with warnings as errors"
    failures=$((failures + 1))
  fi
done
[ "$failures" = 0 ]
