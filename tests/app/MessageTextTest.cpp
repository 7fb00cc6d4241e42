// The text of the shell's error boxes: long lines are wrapped so the box fits
// the screen, and nothing of the text is lost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/Window.h"

namespace {

// Keeps empty lines, so "a\n\nb" gives "a", "" and "b", and a text that ends in a line break gives
// a last empty entry.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so the three bytes of
// an en dash count as one column.
size_t CodePoints(const std::string& line) {
  size_t n = 0;
  for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The text without the line breaks and blanks: wrapping may only move them.
std::string Letters(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\n' && c != ' ') out += c;
  return out;
}

TEST(MessageText, LongLinesAreWrappedWithinTheColumnsAndKeepEveryCharacter) {
  const std::string deepPath =
      "/home/player/Games/Ozzel Quint/Kestrelmoor PC Port/a folder with a long name/another one/and yet another/"
      "compiler";
  struct Case {
    const char* name;
    std::string text;
    size_t columns;
    std::vector<std::string> expected;  // empty: only the general rules are checked
  };
  // At 10 columns "three four" fits exactly, while "/aaaa/bbbb/" has 11 characters and so breaks
  // after its first folder. The five dashes take 15 bytes but 5 columns: a wrapper that counted
  // bytes would cut them.
  const Case cases[] = {
      {"short text stays", "Place the game here.\n\nSee userdata/logs/ for details.", app::kMessageBoxColumns,
       {"Place the game here.", "", "See userdata/logs/ for details."}},
      {"words break at blanks", std::string("one two three four five six seven"), 10,
       {"one two", "three four", "five six", "seven"}},
      {"a path breaks after its slashes", "/aaaa/bbbb/cccccccc/dd", 10, {"/aaaa/", "bbbb/", "cccccccc/", "dd"}},
      {"a word longer than a line is cut", "abcdefghijklmnopqrst", 10, {"abcdefghij", "klmnopqrst"}},
      {"a blank right after the limit", "abcdefghij klm", 10, {"abcdefghij", "klm"}},
      {"the failure text with a deep path",
       "The compiler folder is missing. It comes with the program and is needed at every start to check the "
       "prepared game code: copy it back beside the program, or install the program again. Missing folder: " +
           deepPath + "\n\nSee userdata/logs/ for details.",
       app::kMessageBoxColumns, {}},
      {"characters beyond ASCII count once", "\xE2\x80\x93\xE2\x80\x93\xE2\x80\x93\xE2\x80\x93\xE2\x80\x93 abcdef", 10,
       {"\xE2\x80\x93\xE2\x80\x93\xE2\x80\x93\xE2\x80\x93\xE2\x80\x93", "abcdef"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t columns = c.columns;
    const std::string wrapped = app::WrapMessageText(c.text, columns);
    const std::vector<std::string> lines = SplitLines(wrapped);
    if (!c.expected.empty()) {
      EXPECT_EQ(lines, c.expected);
    }
    // These checks hold for every case, and they are the only ones for the deep path, whose exact
    // breaks are not listed.
    for (const std::string& line : lines) EXPECT_LE(CodePoints(line), columns) << line;
    // Blanks and line breaks are left out on both sides because wrapping replaces a blank with a
    // break, or adds a break inside a long word. Any other lost, added or reordered character
    // makes the two differ.
    EXPECT_EQ(Letters(wrapped), Letters(c.text));
    // The blank lines of the text stay where they were.
    EXPECT_EQ(c.text.find("\n\n") != std::string::npos, wrapped.find("\n\n") != std::string::npos);
  }
}

}  // namespace
