#include "kernel/fs/NamePattern.h"

#include <gtest/gtest.h>

namespace {

struct PatternCase {
  const char* pattern;
  const char* name;
  bool wildcard;  // MatchWildcard
  bool listing;   // MatchFileNamePattern
};

TEST(NamePattern, WildcardAndListingRules) {
  const PatternCase cases[] = {
      // Everything.
      {"", "anything", false, true},
      {"*", "anything", true, true},
      {"*.*", "noext", false, true},
      {"*.*", "a.b", true, true},
      // '?' and case.
      {"a?c", "ABC", true, true},
      {"a?c", "abbc", false, false},
      {"A?C", "abc", true, true},
      {"?", "", false, false},  // empty name: the loop never runs and "?" is left over
      // Backtracking to the last '*'.
      {"*a*b", "xaxb", true, true},
      {"*a*b", "ab", true, true},
      {"*a*b", "aba", false, false},
      {"*.xbe", "default.XBE", true, true},
      {"*.xbe", "default.XBE.bak", false, false},
      {"d*t.xbe", "default.xbe", true, true},
      // Trailing ".*" and "." give names without a dot a second chance.
      {"save*.*", "save", false, true},
      {"save*.*", "save01.dat", true, true},
      {"save*.*", "load01.dat", false, false},
      {"*.", "noext", false, true},
      {"*.", "has.ext", false, false},
      {".*", "noext", false, true},
      {"x.", "x", false, true},
      {"x.", "y", false, false},
      // A literal '*' in the name is taken as a literal first.
      {"a*", "a*", true, true},
      {"**b", "xxb", true, true},
      {"abc", "abcd", false, false},
      {"abcd", "abc", false, false},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " vs " + c.name);
    EXPECT_EQ(kernel::MatchWildcard(c.pattern, c.name), c.wildcard);
    EXPECT_EQ(kernel::MatchFileNamePattern(c.pattern, c.name), c.listing);
  }
}

}  // namespace
