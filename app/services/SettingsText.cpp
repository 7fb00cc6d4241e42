#include "app/services/SettingsText.h"

#include <vector>

namespace app {
namespace {

// Skips a string that starts at text[i] (a quote); returns the index after it.
// A single-line string ends at its line's end when it is not closed, as the
// parser will refuse it anyway.
size_t SkipString(std::string_view t, size_t i) {
  const char quote = t[i];
  const bool literal = quote == '\'';
  if (t.substr(i, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''")) {
    const std::string_view close = t.substr(i, 3);
    for (size_t j = i + 3; j < t.size(); ++j) {
      if (!literal && t[j] == '\\') {
        ++j;
        continue;
      }
      if (t.substr(j, 3) == close) {
        // Up to two more quotes may belong to the string's content.
        size_t end = j + 3;
        while (end < t.size() && end < j + 5 && t[end] == quote) ++end;
        return end;
      }
    }
    return t.size();
  }
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\n') return j;
    if (!literal && t[j] == '\\') {
      ++j;
      continue;
    }
    if (t[j] == quote) return j + 1;
  }
  return t.size();
}

}  // namespace

int TomlNestingDepth(std::string_view t, int stopAbove) {
  // One frame per open array or inline table above the document itself; each
  // frame counts the tables its current dotted key creates.
  struct Frame {
    char kind;  // 'd' document, '[' array, '{' inline table
    int parts;
  };
  std::vector<Frame> frames{{'d', 0}};
  int depth = 0, deepest = 0;
  bool keyPlace = true;  // a key (or, in the document, a table header) may come
  bool header = false;
  auto grow = [&](int by) {
    depth += by;
    if (depth > deepest) deepest = depth;
  };
  for (size_t i = 0; i < t.size() && deepest <= stopAbove;) {
    const char c = t[i];
    Frame& top = frames.back();
    switch (c) {
      case '"':
      case '\'':
        i = SkipString(t, i);
        continue;
      case '#':
        while (i < t.size() && t[i] != '\n') ++i;
        continue;
      case '\n':
        if (top.kind == 'd') {
          depth -= top.parts;
          top.parts = 0;
          keyPlace = true;
          header = false;
        }
        break;
      case '=':
        if (!header) keyPlace = false;
        break;
      case '.':
        if (keyPlace || header) {
          ++top.parts;
          grow(1);
        }
        break;
      case '[':
        if (top.kind == 'd' && keyPlace && !header) {
          header = true;  // the header's own table
          ++top.parts;
          grow(1);
        } else if (header) {
          ++top.parts;  // "[[": an array of tables holds the table
          grow(1);
        } else if (!keyPlace) {
          frames.push_back({'[', 0});
          grow(1);
        }
        break;
      case ']':
        if (header) {
          header = false;
          keyPlace = false;
        } else if (top.kind == '[') {
          depth -= 1 + top.parts;
          frames.pop_back();
        }
        break;
      case '{':
        if (!keyPlace) {
          frames.push_back({'{', 0});
          grow(1);
          keyPlace = true;
        }
        break;
      case '}':
        if (top.kind == '{') {
          depth -= 1 + top.parts;
          frames.pop_back();
          keyPlace = false;
        }
        break;
      case ',':
        if (top.kind == '{') {
          depth -= top.parts;
          top.parts = 0;
          keyPlace = true;
        }
        break;
      default:
        break;
    }
    ++i;
  }
  return deepest;
}

bool ParseSettingsText(const std::string& text, const std::string& source, toml::table& out,
                       std::string& reason) {
  out = toml::table{};
  if (text.size() > kMaxSettingsFileBytes) {
    reason = "it holds " + std::to_string(text.size()) + " bytes, more than the " +
             std::to_string(kMaxSettingsFileBytes) + " a settings file may hold";
    return false;
  }
  if (TomlNestingDepth(text) > kMaxSettingsNesting) {
    reason = "it nests tables or arrays more than " + std::to_string(kMaxSettingsNesting) +
             " levels deep";
    return false;
  }
  try {
    out = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    reason = "line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
    return false;
  }
  return true;
}

}  // namespace app
