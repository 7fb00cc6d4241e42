// A GoogleTest program whose outcome is chosen by KESTREL_OUTCOME_CASE: it
// passes, skips one test, or skips one and then fails, crashes or exits with
// the code CTest reads as a skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Case() {
  const char* value = std::getenv("KESTREL_OUTCOME_CASE");
  return value ? value : "pass";
}

TEST(Outcome, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(Outcome, SkipsOnRequest) {
  if (Case() != "pass") GTEST_SKIP() << "skipped on request";
}

TEST(Outcome, FailsOnRequest) { EXPECT_NE(Case(), "skip-fail") << "failed on request"; }

TEST(Outcome, CrashesOnRequest) {
  if (Case() == "skip-crash") std::abort();
}

TEST(Outcome, ExitsWithTheSkipCodeOnRequest) {
  if (Case() == "skip-exit77") std::exit(77);
}

}  // namespace
