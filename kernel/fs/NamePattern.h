#pragma once
// Xbox (DOS-style) name patterns for directory listings. Characters compare
// after upper-casing a to z only.
#include <string>

namespace kernel {

// '?' matches any one character, '*' any run (backtracking to the last '*').
// A pattern character equal to the name character is taken as a literal
// before it is looked at as '*'.
bool MatchWildcard(const std::string& pattern, const std::string& name);

// The listing filter: empty, "*" and "*.*" match everything; otherwise
// MatchWildcard, and for a name without '.' a second chance where a trailing
// ".*" or "." of the pattern may match nothing.
bool MatchFileNamePattern(const std::string& pattern, const std::string& name);

}  // namespace kernel
