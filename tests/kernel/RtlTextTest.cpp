/*
 * Checks the text routines in namespace kernel through tables of input rows and single calls, with
 * nothing shared between the tests. Failure rows look at the status and at the output argument
 * too, so they also fix what a caller finds there after an error. Several inputs sit just outside
 * a range, or have a low byte that looks like a letter or digit, to catch code that truncates a
 * 16-bit unit or folds too much.
 */
#include "kernel/RtlText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Goes through uint8_t first, so that a byte above 0x7F becomes 0x0080 to 0x00FF even where char
// is signed, not 0xFF80 to 0xFFFF.
std::u16string Widen(std::string_view s) {
  std::u16string out;
  for (char c : s) out += static_cast<char16_t>(static_cast<uint8_t>(c));
  return out;
}

TEST(RtlText, TextToInteger) {
  struct Row { const char* text; uint32_t base; uint32_t status; uint32_t value; };
  const Row rows[] = {
      {"  -0x1F", 0, 0, static_cast<uint32_t>(-31)},
      {"  -0x1F", 16, 0, 0},  // the x ends the number after the 0
      {"  -0x1F", 3, 0xC000000D, 0xAAAAAAAA},
      {"0", 0, 0, 0},
      {"   ", 7, 0, 0},  // only blanks: 0 before the base is checked
      {"", 10, 0, 0},
      {"123abc", 10, 0, 123},
      {"+42", 0, 0, 42},
      {"0b101", 0, 0, 5},
      {"0B101", 0, 0, 5},
      {"0o17", 0, 0, 15},
      {"017", 0, 0, 17},  // no octal prefix without o
      {"0b101", 2, 0, 0},  // an explicit base never skips a prefix
      {"ff", 16, 0, 255},
      {"FF", 16, 0, 255},
      {"1012", 2, 0, 5},
      {"4294967297", 10, 0, 1},  // wraps at 32 bits
      {"\t\n12", 10, 0, 12},
      {"-", 10, 0, 0},
      {"12", 1, 0xC000000D, 0xAAAAAAAA},
      {"12", 17, 0xC000000D, 0xAAAAAAAA},
  };
  for (const Row& row : rows) {
    // Filled again for each row: the rows that expect 0xAAAAAAAA show that a refused base leaves
    // the caller's value untouched.
    uint32_t value = 0xAAAAAAAA;
    EXPECT_EQ(kernel::TextToInteger(Widen(row.text), row.base, value), row.status) << row.text << " base " << row.base;
    EXPECT_EQ(value, row.value) << row.text << " base " << row.base;
  }
  // Units above 254 end the number; they never alias a digit.
  uint32_t value = 0;
  // The low byte of 0x0131 is 0x31, the digit 1. Cutting units to bytes would read 1213 here
  // instead of stopping at 12.
  EXPECT_EQ(kernel::TextToInteger(u"12\u0131" "3", 10, value), 0u);
  EXPECT_EQ(value, 12u);
  EXPECT_EQ(kernel::TextToInteger(u"1\uff10", 10, value), 0u);
  EXPECT_EQ(value, 1u);
}

TEST(RtlText, IntegerToDigits) {
  struct Row { uint32_t value; uint32_t base; uint32_t status; const char* digits; };
  const Row rows[] = {
      {255, 16, 0, "FF"}, {1234, 0, 0, "1234"}, {0, 10, 0, "0"}, {5, 2, 0, "101"},
      {0xFFFFFFFF, 2, 0, "11111111111111111111111111111111"}, {0xFFFFFFFF, 10, 0, "4294967295"},
      {8, 8, 0, "10"}, {80, 3, 0, "2222"}, {35, 16, 0, "23"},
      {7, 1, 0xC000000D, ""}, {7, 17, 0xC000000D, ""}, {7, 36, 0xC000000D, ""}, {7, 0xFFFFFFFF, 0xC000000D, ""},
  };
  for (const Row& row : rows) {
    // A new string for each row, so the empty text expected with a refused base means that no
    // digits were written.
    std::string digits;
    EXPECT_EQ(kernel::IntegerToDigits(row.value, row.base, digits), row.status) << row.value << " base " << row.base;
    EXPECT_EQ(digits, row.digits);
  }
}

TEST(RtlText, Comparisons) {
  EXPECT_EQ(kernel::CompareCountedBytes("abc", "ABD", true), 'C' - 'D');
  // The first difference decides and its size is returned: 97 - 65 = 32, not just a sign.
  EXPECT_EQ(kernel::CompareCountedBytes("abc", "ABD", false), 'a' - 'A');
  // With an equal common prefix the result is the difference in length, here 2 - 3 = -1.
  EXPECT_EQ(kernel::CompareCountedBytes("ab", "abc", false), -1);
  EXPECT_EQ(kernel::CompareCountedBytes("abcd", "ab", false), 2);
  EXPECT_EQ(kernel::CompareCountedBytes("", "", true), 0);
  EXPECT_EQ(kernel::CompareCountedBytes("\xe9", "\xc9", true), 0xE9 - 0xC9);  // only ASCII folds
  // The explicit length 3 carries the compare past the zero byte to 'b' - 'c'. Stopping at the
  // zero would give 0.
  EXPECT_EQ(kernel::CompareCountedBytes(std::string_view("a\0b", 3), std::string_view("a\0c", 3), false), -1);
  EXPECT_EQ(kernel::CompareCountedBytes("\xff", "a", false), 0xFF - 'a');  // bytes are unsigned
  EXPECT_EQ(kernel::CompareCountedUnits(u"abc", u"ABD", true), 'C' - 'D');
  EXPECT_EQ(kernel::CompareCountedUnits(u"ab", u"abcd", true), -2);  // units, not bytes
  EXPECT_EQ(kernel::CompareCountedUnits(u"", u"xyz", false), -3);
  EXPECT_EQ(kernel::CompareCountedUnits(u"\u20ac", u"a", false), 0x20AC - 'a');
  EXPECT_EQ(kernel::CompareCountedUnits(u"\u00e9", u"\u00c9", true), 0xE9 - 0xC9);
}

TEST(RtlText, CaseAndNarrowing) {
  EXPECT_EQ(kernel::UpperByte('a'), 'A');
  // '{' is the code right after 'z', and '@' below is the one right before 'A', so both catch a
  // range that is one too wide.
  EXPECT_EQ(kernel::UpperByte('{'), '{');
  EXPECT_EQ(kernel::UpperByte(0xE9), 0xE9);
  EXPECT_EQ(kernel::LowerByte('Z'), 'z');
  EXPECT_EQ(kernel::LowerByte('@'), '@');
  EXPECT_EQ(kernel::UpperUnit(u'z'), u'Z');
  // The low byte is 0x61, 'a'; folding by the low byte alone would change this unit. The next line
  // does the same with 'A'.
  EXPECT_EQ(kernel::UpperUnit(0x0161), 0x0161);
  EXPECT_EQ(kernel::LowerUnit(0x0100 + 'A'), 0x0100 + 'A');
  EXPECT_EQ(kernel::NarrowUnit(0x00E9), 0xE9);
  EXPECT_EQ(kernel::NarrowUnit(0x20AC), '?');
  EXPECT_EQ(kernel::NarrowUnit(0x0100), '?');
}

TEST(RtlText, NtStatusToDosError) {
  const std::pair<uint32_t, uint32_t> rows[] = {
      {0x00000000, 0},    {0x00000102, 1460}, {0x00000103, 997}, {0x80000006, 18},  {0xC0000002, 120},
      {0xC0000008, 6},    {0xC000000D, 87},   {0xC000000F, 2},   {0xC0000011, 38},  {0xC0000017, 8},
      {0xC0000022, 5},    {0xC0000023, 122},  {0xC0000033, 123}, {0xC0000034, 2},   {0xC0000035, 183},
      {0xC000003A, 3},    {0xC000007F, 112},  {0xC000009D, 1167}, {0xC00000BA, 5},  {0xC00000BB, 50},
      {0xC0000103, 267},  {0xC0000121, 5},
      // Unlisted: below 0x40000000 maps to 0, everything else to 317.
      {0x00000001, 0}, {0x3FFFFFFF, 0}, {0x40000000, 317}, {0x40000001, 317}, {0x80000005, 317},
      {0xC0000001, 317}, {0xFFFFFFFF, 317},
  };
  for (const auto& [status, error] : rows) EXPECT_EQ(kernel::NtStatusToDosError(status), error) << std::hex << status;
}

}  // namespace
