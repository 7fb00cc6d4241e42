#!/usr/bin/env bash
# Configures a small project that registers tests/cmake/OutcomeFixture.cpp
# through kestrel_sanitized_test, then runs it under CTest once per case and
# checks what CTest reports: a failure, a crash or an exit with the skip code
# reads "Failed" and fails the run even when a test skipped before it; a run
# whose only departure is a skip reads "Skipped"; a clean run "Passed".
# The project lives in a folder with a space in its name, so its suppressions
# file (which lets the fixture's one deliberate overflow pass) is a path the
# sanitizer's option parser would cut short unless quoted.
#   SanitizedOutcomeTest.sh KESTREL_CMAKE_DIR FIXTURE_SOURCE CXX_COMPILER
set -uo pipefail
cmake_dir=$1
fixture=$2
compiler=$3
top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
work="$top/dir with space"
mkdir -p "$work/src"
echo 'signed-integer-overflow:SuppressedOverflow' >"$work/src/fixture.supp"
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(outcome CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include("$cmake_dir/Kestrel.cmake")
# The fixture includes the tree's test helpers, written from its root.
include_directories("$cmake_dir/..")
set(KESTREL_TEST_BIN_DIR \${CMAKE_BINARY_DIR})
enable_testing()
kestrel_sanitizer_tests(undefined have_ubsan)
if(NOT have_ubsan)
  message(FATAL_ERROR "no -fsanitize=undefined runtime")
endif()
kestrel_sanitized_test(outcome_fixture SANITIZER undefined TEST Outcome.UnderUndefinedBehaviorSanitizer
  SOURCES "$fixture" ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  SUPPRESSIONS "$work/src/fixture.supp")
CMAKE
if ! cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" >"$work/configure.log" 2>&1 ||
   ! cmake --build "$work/build" >"$work/build.log" 2>&1; then
  cat "$work/configure.log" "$work/build.log" 2>/dev/null
  echo "FAIL: the fixture project did not configure or build"
  exit 1
fi

# case | what CTest must report | whether ctest must exit 0
cases=(
  "pass|Passed|0"
  "skip|Skipped|0"
  "skip-fail|Failed|1"
  "skip-crash|Failed|1"
  "skip-exit77|Failed|1"
)
failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name wanted clean <<<"$entry"
  rc=0
  KESTREL_OUTCOME_CASE=$name ctest --test-dir "$work/build" --output-on-failure >"$work/out" 2>&1 || rc=$?
  line=$(grep -E 'Test +#1: Outcome\.UnderUndefinedBehaviorSanitizer' "$work/out" || true)
  problems=()
  case "$wanted" in
    Passed) [[ "$line" =~ \ Passed ]] || problems+=("not reported Passed") ;;
    Skipped) [[ "$line" =~ \*\*\*Skipped ]] || problems+=("not reported Skipped") ;;
    Failed) [[ "$line" =~ \*\*\*Failed|\*\*\*Exception ]] || problems+=("not reported as a failure") ;;
  esac
  if [ "$clean" = 0 ]; then
    ((rc == 0)) || problems+=("ctest exited $rc, wanted 0")
  else
    ((rc != 0)) || problems+=("ctest exited 0, wanted a failure")
  fi
  if ((${#problems[@]})); then
    echo "FAIL: case $name: ${problems[*]}"
    echo "  ctest's line: ${line:-none}"
    # What the sanitizer said: a runtime that refused its options or its
    # suppressions file, or a report that was not suppressed.
    grep -m 5 -E 'Sanitizer: |runtime error: ' "$work/out" | sed 's/^/  | /'
    ((failures++))
  else
    echo "ok: case $name: $line"
  fi
done
echo "cases: $((${#cases[@]} - failures)) as wanted, $failures not"

# The suppressions option as kestrel_sanitized_test writes it, for files in
# folders whose names the option parser would otherwise cut short or misread:
# the fixture, run directly, must read each file and pass. A path holding both
# kinds of quote cannot be given to the parser and is refused when configured.
cat >"$work/option.cmake" <<CMAKE
include("$cmake_dir/Kestrel.cmake")
kestrel_sanitizer_option(suppressions "\${VALUE}" option)
message("\${option}")
CMAKE
# folder | whether the option is made
folders=(
  "with space|1"
  "colon: and, comma|1"
  "it's quoted|1"
  "it's \"doubly\" quoted|0"
)
bad=0
for entry in "${folders[@]}"; do
  IFS='|' read -r folder made <<<"$entry"
  mkdir -p "$work/$folder"
  cp "$work/src/fixture.supp" "$work/$folder/fixture.supp"
  rc=0
  option=$(cmake -DVALUE="$work/$folder/fixture.supp" -P "$work/option.cmake" 2>&1) || rc=$?
  if [ "$made" = 0 ]; then
    if ((rc == 0)); then
      echo "FAIL: folder $folder: the option was made: $option"
      ((bad++))
    else
      echo "ok: folder $folder: refused"
    fi
    continue
  fi
  if ((rc != 0)); then
    echo "FAIL: folder $folder: the option was not made: $option"
    ((bad++))
    continue
  fi
  rc=0
  UBSAN_OPTIONS="halt_on_error=1:$option" "$work/build/outcome_fixture" >"$work/out" 2>&1 || rc=$?
  if ((rc != 0)); then
    echo "FAIL: folder $folder: the fixture exited $rc with $option"
    grep -m 5 -E 'Sanitizer: |runtime error: ' "$work/out" | sed 's/^/  | /'
    ((bad++))
  else
    echo "ok: folder $folder: $option"
  fi
done
echo "folders: $((${#folders[@]} - bad)) as wanted, $bad not"
((failures == 0 && bad == 0))
