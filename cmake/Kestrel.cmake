# Helpers shared by the subsystem folders.

# kestrel_library(NAME DIR [DEPS ...]): a static library of every .cpp under DIR
# (not descending into sub-folders that hold libraries of their own).
function(kestrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(ex ${ARG_EXCLUDE})
    list(FILTER ARG_SOURCES EXCLUDE REGEX "${ex}")
  endforeach()
  if(NOT ARG_SOURCES)
    set(ARG_SOURCES ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Compiled into every test executable: a run that leaves anything beside the
# executable or in its working folder fails. Found from this file's folder, so
# a project that includes this file from elsewhere (the sanitizer outcome
# test's) gets it too.
get_filename_component(KESTREL_TEST_GUARD ${CMAKE_CURRENT_LIST_DIR}/../tests/fixtures/guard/LeavesNothingBeside.cpp
  ABSOLUTE)

# kestrel_test_suite(NAME DIR LIBS...): one GoogleTest executable per test folder,
# every test registered with CTest.
function(kestrel_test_suite name)
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT ARG_SOURCES)
    return()
  endif()
  # Every suite fails a run that leaves anything beside its executable.
  add_executable(${name} ${ARG_SOURCES} ${KESTREL_TEST_GUARD})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(KESTREL_QUICK_TEST_BUILD)
    # The test sources, heavy with GoogleTest's macros, take most of a clean
    # build; compiled this way they take half as long. The code under test
    # keeps the build type's flags.
    target_compile_options(${name} PRIVATE -Og -g0)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTREL_TEST_BIN_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()

# kestrel_have_sanitizer(SANITIZER VAR): sets VAR (cached) to whether the
# compiler builds and links a program with -fsanitize=SANITIZER, that is,
# whether its sanitizer runtime is installed.
function(kestrel_have_sanitizer sanitizer var)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_QUIET ON)
  set(CMAKE_REQUIRED_FLAGS -fsanitize=${sanitizer})
  set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=${sanitizer})
  check_cxx_source_compiles("int main() { return 0; }" ${var})
endfunction()

option(KESTREL_SANITIZER_TESTS "Build the sanitizer stress test executables where the sanitizer runtime is found" ON)
option(KESTREL_REQUIRE_SANITIZER_TESTS
  "Fail the configure step when a sanitizer runtime the stress test executables need is missing" OFF)
if(KESTREL_REQUIRE_SANITIZER_TESTS AND NOT KESTREL_SANITIZER_TESTS)
  message(FATAL_ERROR "KESTREL_REQUIRE_SANITIZER_TESTS=ON needs KESTREL_SANITIZER_TESTS=ON")
endif()

# kestrel_sanitizer_tests(SANITIZER VAR): sets VAR to whether the stress test
# executables built with -fsanitize=SANITIZER are part of this build. Without
# the runtime they are left out with one status line, or, where the test
# command requires them, the configure step fails: a green run then always
# includes them.
function(kestrel_sanitizer_tests sanitizer var)
  set(${var} OFF PARENT_SCOPE)
  if(NOT KESTREL_SANITIZER_TESTS)
    return()
  endif()
  kestrel_have_sanitizer(${sanitizer} KESTREL_HAVE_SANITIZER_${sanitizer})
  if(KESTREL_HAVE_SANITIZER_${sanitizer})
    set(${var} ON PARENT_SCOPE)
    return()
  endif()
  if(KESTREL_REQUIRE_SANITIZER_TESTS)
    message(FATAL_ERROR "The compiler cannot link with -fsanitize=${sanitizer} (its runtime is missing; "
      "scripts/deps.sh installs it), and KESTREL_REQUIRE_SANITIZER_TESTS asks for its stress tests. "
      "After installing it, configure again with -UKESTREL_HAVE_SANITIZER_${sanitizer}.")
  endif()
  get_property(told GLOBAL PROPERTY KESTREL_TOLD_SANITIZER_${sanitizer})
  if(NOT told)
    message(STATUS "No -fsanitize=${sanitizer} runtime: its stress test executables are not built")
    set_property(GLOBAL PROPERTY KESTREL_TOLD_SANITIZER_${sanitizer} ON)
  endif()
endfunction()

# kestrel_sanitizer_options_variable(SANITIZER VAR): sets VAR to the name of
# the environment variable the runtime of -fsanitize=SANITIZER reads its
# options from.
function(kestrel_sanitizer_options_variable sanitizer var)
  if(sanitizer STREQUAL "thread")
    set(${var} TSAN_OPTIONS PARENT_SCOPE)
  elseif(sanitizer STREQUAL "address")
    set(${var} ASAN_OPTIONS PARENT_SCOPE)
  elseif(sanitizer STREQUAL "undefined")
    set(${var} UBSAN_OPTIONS PARENT_SCOPE)
  else()
    message(FATAL_ERROR "No options variable known for -fsanitize=${sanitizer}")
  endif()
endfunction()

# kestrel_sanitizer_option(NAME VALUE VAR): sets VAR to NAME=VALUE as the
# sanitizer runtimes' option parser reads it. That parser ends a bare value at
# a space, a colon or a comma, so a value (a path in a folder with a space in
# its name) is given in quotes: single ones, or double ones when the value
# holds a single quote. It has no escapes, so a value holding both cannot be
# given at all.
function(kestrel_sanitizer_option name value var)
  string(FIND "${value}" "'" single)
  string(FIND "${value}" "\"" double)
  if(single EQUAL -1)
    set(${var} "${name}='${value}'" PARENT_SCOPE)
  elseif(double EQUAL -1)
    set(${var} "${name}=\"${value}\"" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "A sanitizer option cannot hold both kinds of quote: ${name}=${value}")
  endif()
endfunction()

# kestrel_sanitized_test(TARGET SANITIZER thread|address|undefined TEST NAME
#   SOURCES ... [LIBS ...] [COMPILE_OPTIONS ...] [ENVIRONMENT ...]
#   [SUPPRESSIONS FILE] [DEPENDS ...]):
# a GoogleTest executable whose SOURCES are compiled again with the sanitizer
# (they take precedence over their copies in the LIBS), registered as one
# CTest test NAME with add_test so the build never runs a sanitized binary.
# It runs without address-space randomisation, which some kernels' mmap
# entropy would otherwise refuse. SUPPRESSIONS adds the sanitizer's
# suppressions option, quoted, to its options variable (the one ENVIRONMENT
# sets, or a new one).
function(kestrel_sanitized_test target)
  cmake_parse_arguments(ARG "" "SANITIZER;TEST;SUPPRESSIONS" "SOURCES;LIBS;COMPILE_OPTIONS;ENVIRONMENT;DEPENDS"
    ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kestrel_sanitized_test(${target}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(ARG_SUPPRESSIONS)
    kestrel_sanitizer_options_variable(${ARG_SANITIZER} options)
    kestrel_sanitizer_option(suppressions "${ARG_SUPPRESSIONS}" suppressions)
    set(found OFF)
    set(environment)
    foreach(entry IN LISTS ARG_ENVIRONMENT)
      if(entry MATCHES "^${options}=")
        if(entry STREQUAL "${options}=")
          set(entry "${options}=${suppressions}")
        else()
          set(entry "${entry}:${suppressions}")
        endif()
        set(found ON)
      endif()
      list(APPEND environment "${entry}")
    endforeach()
    if(NOT found)
      list(APPEND environment "${options}=${suppressions}")
    endif()
    set(ARG_ENVIRONMENT "${environment}")
  endif()
  add_executable(${target} ${ARG_SOURCES} ${KESTREL_TEST_GUARD})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE -fsanitize=${ARG_SANITIZER} ${ARG_COMPILE_OPTIONS} -O1 -g)
  target_link_options(${target} PRIVATE -fsanitize=${ARG_SANITIZER})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(ARG_DEPENDS)
    add_dependencies(${target} ${ARG_DEPENDS})
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KESTREL_TEST_BIN_DIR})
  find_program(KESTREL_SETARCH setarch)
  if(KESTREL_SETARCH)
    set(command ${KESTREL_SETARCH} x86_64 -R $<TARGET_FILE:${target}>)
  else()
    set(command $<TARGET_FILE:${target}>)
  endif()
  # Many tests run as one CTest entry, so CTest's skip pattern (which outranks
  # the exit code) would let one skipped test hide a failing or crashing
  # executable. The wrapper decides instead: a failure is always "Failed", a
  # GTEST_SKIP inside an otherwise passing run reads "Skipped", never "Passed".
  add_test(NAME ${ARG_TEST} COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtest-outcome.sh ${command})
  set_tests_properties(${ARG_TEST} PROPERTIES TIMEOUT 300 ENVIRONMENT "${ARG_ENVIRONMENT}"
    SKIP_RETURN_CODE 77)
endfunction()
