/*
 * Matches names against wildcard patterns in one pass without recursion, then retries names that
 * have no dot with the pattern's trailing ".*" or "." removed.
 */
#include "kernel/fs/NamePattern.h"

namespace kernel {
namespace {

inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

}  // namespace

bool MatchWildcard(const std::string& pattern, const std::string& name) {
  size_t p = 0, i = 0;
  size_t star = std::string::npos, mark = 0;
  while (i < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || Upper(pattern[p]) == Upper(name[i]))) {
      ++p;
      ++i;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and first lets it match nothing.
      star = p;
      mark = i;
      ++p;
    } else if (star != std::string::npos) {
      // On a mismatch the last star takes one more character and matching restarts behind it.
      // "*ab" on "aab" fails at the second "a", then succeeds from there.
      ++mark;
      i = mark;
      p = star + 1;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool MatchFileNamePattern(const std::string& pattern, const std::string& name) {
  if (pattern.empty() || pattern == "*" || pattern == "*.*") return true;
  if (MatchWildcard(pattern, name)) return true;
  if (name.find('.') != std::string::npos) return false;
  // "READ*.*" matches "README" here, as "READ*".
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0) {
    std::string before = pattern.substr(0, pattern.size() - 2);
    return before.empty() || MatchWildcard(before, name);
  }
  if (pattern.back() == '.') {
    std::string before = pattern.substr(0, pattern.size() - 1);
    return before.empty() || MatchWildcard(before, name);
  }
  return false;
}

}  // namespace kernel
