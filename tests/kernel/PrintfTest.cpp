/*
 * Feeds FormatPrintf hand-built argument words and checks both the text it returns and how many
 * words it consumed. A Words object holds the argument words and the texts behind made-up
 * addresses, and Reader exposes them through callbacks that point back into that same object, so
 * it must stay alive and in place while formatting runs. The table tests go through RunRows; the
 * tests for cutting, wide texts and trimming call the formatter directly.
 */
#include "kernel/Printf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Arguments as the title pushes them: 32-bit words, doubles as two words.
struct Words {
  std::vector<uint32_t> words;
  // Also counts reads past the end, so a format that takes too many arguments shows up as a count
  // above the words pushed.
  size_t used = 0;
  // Keyed by invented addresses; no guest memory is involved, and an address without an entry
  // reads as an empty text.
  std::map<uint32_t, std::string> texts;
  std::map<uint32_t, std::u16string> wideTexts;

  Words& U(uint32_t v) { words.push_back(v); return *this; }
  // Pushes the low half first, as a little-endian stack holds it: 0.5 is 0x3FE0000000000000 and
  // becomes the words 0 and 0x3FE00000.
  Words& D(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    words.push_back(static_cast<uint32_t>(bits));
    words.push_back(static_cast<uint32_t>(bits >> 32));
    return *this;
  }
  Words& Q(uint64_t v) { return U(static_cast<uint32_t>(v)).U(static_cast<uint32_t>(v >> 32)); }
  // Reusing an address within one argument list replaces the earlier text, so each text needs its
  // own.
  Words& S(uint32_t address, std::string text) { texts[address] = std::move(text); return U(address); }

  // The callbacks capture this, so they read and advance the object Reader was called on, not a
  // copy of it.
  kernel::PrintfArguments Reader() {
    kernel::PrintfArguments a;
    // Words past the pushed ones read as a recognisable filler, as stack garbage would.
    a.nextWord = [this] { return used < words.size() ? words[used++] : (used++, 0xDEADBEEFu); };
    a.readText = [this](uint32_t address, size_t max) {
      auto it = texts.find(address);
      return it == texts.end() ? std::string() : it->second.substr(0, max);
    };
    a.readWideText = [this](uint32_t address, size_t max) {
      std::string out;
      auto it = wideTexts.find(address);
      if (it == wideTexts.end()) return out;
      // Narrowing is done here: units below 256 keep their value as one byte and others become
      // '?', so 0xE9 stays 0xE9 and 0x20AC turns into '?'.
      for (char16_t u : it->second.substr(0, max)) out += u < 256 ? static_cast<char>(u) : '?';
      return out;
    };
    return a;
  }
};

// wordsUsed counts 32-bit words, not arguments: a double or a 64-bit integer counts as two.
struct Row { const char* format; Words args; const char* expected; size_t wordsUsed; };

void RunRows(std::vector<Row> rows, bool trim = false) {
  // The loop takes a reference because formatting advances used inside the row's own Words, which
  // is checked afterwards.
  for (Row& row : rows) {
    const std::string got = kernel::FormatPrintf(row.format, row.args.Reader(), trim);
    EXPECT_EQ(got, row.expected) << "format: " << row.format;
    EXPECT_EQ(row.args.used, row.wordsUsed) << "format: " << row.format;
  }
}

// Some rows pin behaviour that differs from a standard printf: %hd prints the full 32-bit value,
// %s ignores width and precision, and %5% gives a bare percent sign. A specification cut off by
// the end of the format is dropped. 2.25 at one decimal gives 2.2 because it is an exact tie and
// goes to the even digit.
TEST(Printf, ConversionsWidthsPrecisionsAndFlags) {
  RunRows({
      {"plain text", Words(), "plain text", 0},
      {"%5.2f", Words().D(3.14159), " 3.14", 2},
      {"%-4d|", Words().U(7), "7   |", 1},
      {"%x", Words().U(255), "ff", 1},
      {"%X", Words().U(255), "FF", 1},
      {"%lx", Words().U(255), "ff", 1},
      {"%08X", Words().U(0xBEEF), "0000BEEF", 1},
      {"%#x", Words().U(255), "0xff", 1},
      {"%p", Words().U(0x1234ABCD), "1234abcd", 1},
      {"%d", Words().U(0xFFFFFFFF), "-1", 1},
      {"%i", Words().U(42), "42", 1},
      {"%u", Words().U(0xFFFFFFFF), "4294967295", 1},
      {"%ld", Words().U(0x80000000), "-2147483648", 1},
      {"%hd", Words().U(70000), "70000", 1},
      {"%o", Words().U(8), "10", 1},
      {"%+d % d", Words().U(5).U(5), "+5  5", 2},
      {"%.3d", Words().U(7), "007", 1},
      {"%c%c", Words().U('h').U('i'), "hi", 2},
      {"%e", Words().D(12345.678), "1.234568e+04", 2},
      {"%E", Words().D(0.5), "5.000000E-01", 2},
      {"%g", Words().D(0.0001), "0.0001", 2},
      {"%G", Words().D(1e-10), "1E-10", 2},
      {"%f", Words().D(1.0 / 0.0), "inf", 2},
      {"%f", Words().D(-1.0 / 0.0), "-inf", 2},
      {"%.1f", Words().D(2.25), "2.2", 2},
      {"%s!", Words().S(0x1000, "hello"), "hello!", 1},
      {"%10s|", Words().S(0x1000, "ab"), "ab|", 1},
      {"%.1s|", Words().S(0x1000, "ab"), "ab|", 1},
      {"[%s]", Words().U(0), "[]", 1},
      {"100%%", Words(), "100%", 0},
      {"%5%x", Words(), "%x", 0},
      {"abc%", Words(), "abc", 0},
      {"abc%-5", Words(), "abc", 0},
      {"%d %s %x", Words().U(1).S(0x2000, "two").U(3), "1 two 3", 3},
      {"%I64d", Words().Q(0xFFFFFFFF00000000ull), "-4294967296", 2},
      {"%llu|%d", Words().Q(0x100000000ull).U(9), "4294967296|9", 3},
      {"%I64x", Words().Q(0x123456789ABCDEFull), "123456789abcdef", 2},
      {"%I32d", Words().U(12), "12", 1},
  });
}

// A negative width argument means left alignment, so -3 pads "1" to "1  ". The width argument of
// %*s is consumed even though it has no effect, otherwise the text pointer would be read from the
// wrong word. A malformed specification is copied whole without taking a word, which leaves the 8
// for the following %d.
TEST(Printf, SafetyRows) {
  RunRows({
      // %n uses its pointer argument and writes nothing anywhere.
      {"a%nb%d", Words().U(0x12345678).U(4), "ab4", 2},
      // Widths and precisions from arguments are read as guest words.
      {"%*d|", Words().U(5).U(42), "   42|", 2},
      {"%-*d|", Words().U(4).U(1), "1   |", 2},
      {"%*d|", Words().U(static_cast<uint32_t>(-3)).U(1), "1  |", 2},
      {"%.*f", Words().U(1).D(2.75), "2.8", 3},
      {"%*s|", Words().U(8).S(0x3000, "x"), "x|", 2},
      // Unknown conversions are copied and use no argument.
      {"%q %w %Z", Words(), "%q %w %Z", 0},
      {"%5k%d", Words().U(3), "%5k3", 1},
      // Malformed specifications are copied.
      {"%5.3.2d|%d", Words().U(8), "%5.3.2d|8", 1},
      {"%-5-d", Words(), "%-5-d", 0},
  });
}

TEST(Printf, PiecesAreCutAt511Characters) {
  Words w;
  w.U(1);
  // The width is one more than a signed 32-bit integer can hold; the piece is still 511 spaces,
  // with the digit beyond the cut.
  EXPECT_EQ(kernel::FormatPrintf("%2147483648d", w.Reader(), false), std::string(511, ' '));
  Words right;
  right.U(7);
  // Padding comes first: 599 spaces and then the 7, so the first 511 characters are all spaces.
  const std::string wide = kernel::FormatPrintf("%600d", right.Reader(), false);
  EXPECT_EQ(wide, std::string(511, ' '));
  Words left;
  left.U(7);
  EXPECT_EQ(kernel::FormatPrintf("%-600d", left.Reader(), false), "7" + std::string(510, ' '));
  Words text;
  text.S(0x10, std::string(300, 'a'));
  text.S(0x20, std::string(300, 'b'));
  // Only formatted pieces are cut; guest texts are limited to 256 bytes and the result has no limit.
  EXPECT_EQ(kernel::FormatPrintf("%s%s", text.Reader(), false), std::string(256, 'a') + std::string(256, 'b'));
}

TEST(Printf, WideTextsAreNarrowed) {
  Words w;
  // Set directly because S only stores narrow texts; the address is then pushed separately with U.
  w.wideTexts[0x40] = u"caf\u00e9 \u20ac";
  w.U(0x40);
  EXPECT_EQ(kernel::FormatPrintf("%S", w.Reader(), false), "caf\xe9 ?");
}

// One Words can serve all four calls because these formats take no arguments. Line ends at the
// start stay, and a text made only of line ends becomes empty.
TEST(Printf, TrimRemovesTrailingLineEndsOnly) {
  Words w;
  EXPECT_EQ(kernel::FormatPrintf("line\r\n\n", w.Reader(), true), "line");
  EXPECT_EQ(kernel::FormatPrintf("\nline\n\r\r", w.Reader(), true), "\nline");
  EXPECT_EQ(kernel::FormatPrintf("line\r\n\n", w.Reader(), false), "line\r\n\n");
  EXPECT_EQ(kernel::FormatPrintf("\r\n", w.Reader(), true), "");
}

}  // namespace
