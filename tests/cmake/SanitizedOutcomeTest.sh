#!/usr/bin/env bash
# Configures a small project that registers tests/cmake/OutcomeFixture.cpp
# through kestrel_sanitized_test, then runs it under CTest once per case and
# checks what CTest reports: a failure, a crash or an exit with the skip code
# reads "Failed" and fails the run even when a test skipped before it; a run
# whose only departure is a skip reads "Skipped"; a clean run "Passed".
#   SanitizedOutcomeTest.sh KESTREL_CMAKE_DIR FIXTURE_SOURCE CXX_COMPILER
set -uo pipefail
cmake_dir=$1
fixture=$2
compiler=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(outcome CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
include("$cmake_dir/Kestrel.cmake")
set(KESTREL_TEST_BIN_DIR \${CMAKE_BINARY_DIR})
enable_testing()
kestrel_sanitizer_tests(undefined have_ubsan)
if(NOT have_ubsan)
  message(FATAL_ERROR "no -fsanitize=undefined runtime")
endif()
kestrel_sanitized_test(outcome_fixture SANITIZER undefined TEST Outcome.UnderUndefinedBehaviorSanitizer
  SOURCES "$fixture")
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
  KESTREL_OUTCOME_CASE=$name ctest --test-dir "$work/build" >"$work/out" 2>&1 || rc=$?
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
    ((failures++))
  else
    echo "ok: case $name: $line"
  fi
done
echo "cases: $((${#cases[@]} - failures)) as wanted, $failures not"
((failures == 0))
