#pragma once
// The guest printf engine: formats a title's format text against variable
// arguments read one stack word at a time. The engine itself is pure: the
// caller supplies the argument reader and the reader of guest texts, so it can
// be run on guest memory (FormatGuestString) or on a plain word list (tests).
//
// Accepted: flags "-+ #0", a width and a precision (digits or "*", taken from
// the next argument word), the size letters l and h (ignored: every integer is
// a 32-bit word), "ll", "I64" (a 64-bit integer from two words, low first) and
// "I32" (ignored). Conversions: d i u o x X c p (p prints as x), e E f F g G a A
// (an f64 from two words), s (a guest text, at most 256 bytes, width and
// precision ignored), S (a UTF-16 guest text, narrowed), %%, and n, which uses
// its argument and writes nothing. Nothing else reaches the host formatter:
// an unknown conversion or a malformed specification is copied literally.
// Every formatted piece is cut to 511 characters.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kernel {

struct PrintfArguments {
  // Returns the next argument word and advances by 4 bytes.
  std::function<uint32_t()> nextWord;
  // The text at a guest address, up to the first NUL or maxBytes bytes; empty
  // for address 0 or an unreadable address.
  std::function<std::string(uint32_t address, size_t maxBytes)> readText;
  // The same for a UTF-16 text of at most maxUnits code units, each unit
  // above 255 narrowed to '?'.
  std::function<std::string(uint32_t address, size_t maxUnits)> readWideText;
};

// Formats format against the arguments; trim removes trailing CR and LF.
std::string FormatPrintf(std::string_view format, const PrintfArguments& arguments, bool trim);

// The engine on guest memory: the format text (at most 4096 bytes) at
// format, the first variable argument at args; %s texts are read with
// ReadGuestCString. Unreadable words read as 0, unreadable texts as empty.
std::string FormatGuestString(uint32_t format, uint32_t args, bool trim);

// Removes any mix of trailing carriage returns and line feeds.
void TrimLineEnds(std::string& text);

}  // namespace kernel
