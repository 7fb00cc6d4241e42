// A GoogleTest program whose outcome is chosen by KESTREL_OUTCOME_CASE: it
// passes, skips one test, or skips one and then fails, crashes or exits with
// the code CTest reads as a skip. Every case overflows a signed addition in
// SuppressedOverflow, which the test's suppressions file lets pass: when the
// runtime cannot read its options or that file, every case ends the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "tests/fixtures/NoCoreFile.h"

namespace {

std::string Case() {
  const char* value = std::getenv("KESTREL_OUTCOME_CASE");
  return value ? value : "pass";
}

// Kept out of line and fed through a volatile, so the addition happens at run
// time, inside the function the suppressions file names.
[[gnu::noinline]] int SuppressedOverflow(int value) { return value + 1; }

TEST(Outcome, Passes) {
  volatile int largest = std::numeric_limits<int>::max();
  EXPECT_EQ(SuppressedOverflow(largest), std::numeric_limits<int>::min());
}

TEST(Outcome, SkipsOnRequest) {
  if (Case() != "pass") GTEST_SKIP() << "skipped on request";
}

TEST(Outcome, FailsOnRequest) { EXPECT_NE(Case(), "skip-fail") << "failed on request"; }

TEST(Outcome, CrashesOnRequest) {
  if (Case() == "skip-crash") {
    fixtures::NoCoreFile();  // the crash is the case; a core file of it is not
    std::abort();
  }
}

TEST(Outcome, ExitsWithTheSkipCodeOnRequest) {
  if (Case() == "skip-exit77") std::exit(77);
}

}  // namespace
