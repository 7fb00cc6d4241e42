/*
 * Expands a printf format into a string by rebuilding each specification for the host's snprintf
 * instead of passing guest text to it. FormatPrintf splits the format into literal characters and
 * specifications, ParseSpec turns the middle of a specification into a Spec, and FormatInteger or
 * FormatFloat fetch the value and format it through HostFormat. Arguments come from one
 * forward-only reader, so words must be fetched in exactly the order of the format: width,
 * precision, then value. FormatGuestString supplies readers that work on guest memory.
 */
#include "kernel/Printf.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <locale.h>

#include "kernel/GuestMemory.h"
#include "kernel/GuestString.h"

namespace kernel {
namespace {

constexpr size_t kPieceLimit = 511;
// Widths and precisions above this cannot change the first 511 characters of
// a piece, so larger values (including absurd guest ones) are clamped to it.
constexpr int kFieldLimit = 1024;

bool InSpecSet(char c) {
  // strchr also matches the terminating NUL of its list, so a NUL in the format has to be ruled
  // out separately.
  return std::strchr("-+ #0123456789.lhI*", c) != nullptr && c != '\0';
}

// A specification parsed from the characters between % and the conversion.
struct Spec {
  std::string flags;
  int width = -1;       // -1: none
  int precision = -1;   // -1: none
  bool leftFromStar = false;
  bool wide64 = false;  // "ll" or "I64"
  bool valid = true;
};

// Only the upper side is limited; ReadField passes magnitudes that are already zero or more.
int Clamp(long long v) { return v > kFieldLimit ? kFieldLimit : static_cast<int>(v); }

// Reads digits or "*" at text[pos]; returns -1 when there are none.
int ReadField(std::string_view text, size_t& pos, const PrintfArguments& args, bool& fromStar,
              bool& negativeStar) {
  fromStar = false;
  negativeStar = false;
  if (pos < text.size() && text[pos] == '*') {
    ++pos;
    fromStar = true;
    const int32_t v = static_cast<int32_t>(args.nextWord());
    if (v < 0) {
      negativeStar = true;
      // A negative star yields its magnitude, and the caller decides what the sign means. Negating
      // in 64 bits keeps -2147483648 from overflowing; it becomes 2147483648 and is then clamped
      // to 1024.
      return Clamp(-static_cast<long long>(v));
    }
    return Clamp(v);
  }
  if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return -1;
  long long v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Growth stops once v passes the limit, so v cannot overflow, yet the remaining digits are
    // still consumed. "99999" goes 9, 99, 999, 9999, skips the last digit and is clamped to 1024.
    if (v <= kFieldLimit) v = v * 10 + (text[pos] - '0');
    ++pos;
  }
  return Clamp(v);
}

Spec ParseSpec(std::string_view body, const PrintfArguments& args) {
  Spec spec;
  size_t pos = 0;
  while (pos < body.size() && std::strchr("-+ #0", body[pos])) {
    if (spec.flags.find(body[pos]) == std::string::npos) spec.flags += body[pos];
    ++pos;
  }
  bool star = false, negative = false;
  spec.width = ReadField(body, pos, args, star, negative);
  // A negative star width means left-justify in the absolute width: -8 gives flag "-" and width 8.
  if (negative && spec.flags.find('-') == std::string::npos) spec.flags += '-';
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    spec.precision = ReadField(body, pos, args, star, negative);
    // A negative star precision counts as no precision at all, hence -1 rather than 0.
    if (spec.precision < 0 || negative) spec.precision = star ? -1 : 0;  // "." alone means 0
  }
  // Size letters.
  while (pos < body.size()) {
    const std::string_view rest = body.substr(pos);
    // The longer prefixes must be tried before the single letters: taking only the "I" of "I64"
    // would leave "64" behind and make the specification invalid.
    if (rest.substr(0, 3) == "I64") {
      spec.wide64 = true;
      pos += 3;
    } else if (rest.substr(0, 3) == "I32") {
      pos += 3;
    } else if (rest.substr(0, 2) == "ll") {
      spec.wide64 = true;
      pos += 2;
    } else if (rest[0] == 'l' || rest[0] == 'h' || rest[0] == 'I') {
      ++pos;
    } else {
      break;
    }
  }
  // Leftover characters mean the parts came in the wrong order, as in "5-" where a flag follows
  // the width.
  if (pos != body.size()) spec.valid = false;
  return spec;
}

std::string HostFormat(const Spec& spec, const char* length, char conversion) {
  // Appended piece by piece: a literal put in front of a temporary string
  // reads to GCC 12's Release optimiser as an overlapping copy.
  std::string f = "%";
  // Flags "-", width 8, precision 3, length "ll" and conversion d give "%-8.3lld".
  f += spec.flags;
  if (spec.width >= 0) f += std::to_string(spec.width);
  if (spec.precision >= 0) {
    f += '.';
    f += std::to_string(spec.precision);
  }
  f += length;
  f += conversion;
  return f;
}

void AppendPiece(std::string& out, const char* buffer, int written) {
  if (written <= 0) return;
  // snprintf returns the length the full text would have had, which can exceed the buffer, so the
  // count is cut to the 511 characters really stored. Appending by count also keeps the NUL that
  // %c produces for the value 0.
  out.append(buffer, static_cast<size_t>(written) < kPieceLimit ? static_cast<size_t>(written) : kPieceLimit);
}

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

void FormatInteger(std::string& out, const Spec& spec, char conversion, const PrintfArguments& args) {
  char buffer[kPieceLimit + 1];
  const char c = conversion == 'p' ? 'x' : conversion;
  int written;
  // A character takes one word even with a 64-bit size prefix; the other integer conversions then
  // take two.
  if (spec.wide64 && c != 'c') {
    // The low word is read in its own statement because the order of two reads within one
    // expression is not fixed.
    const uint64_t low = args.nextWord();
    const uint64_t value = low | (static_cast<uint64_t>(args.nextWord()) << 32);
    const std::string f = HostFormat(spec, "ll", c);
    if (c == 'd' || c == 'i')
      written = std::snprintf(buffer, sizeof buffer, f.c_str(), static_cast<long long>(value));
    else
      written = std::snprintf(buffer, sizeof buffer, f.c_str(), static_cast<unsigned long long>(value));
  } else {
    const uint32_t value = args.nextWord();
    const std::string f = HostFormat(spec, "", c);
    if (c == 'd' || c == 'i' || c == 'c')
      written = std::snprintf(buffer, sizeof buffer, f.c_str(), static_cast<int>(value));
    else
      written = std::snprintf(buffer, sizeof buffer, f.c_str(), static_cast<unsigned>(value));
  }
  AppendPiece(out, buffer, written);
}

void FormatFloat(std::string& out, const Spec& spec, char conversion, const PrintfArguments& args) {
  const uint64_t low = args.nextWord();
  const uint64_t bits = low | (static_cast<uint64_t>(args.nextWord()) << 32);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  char buffer[kPieceLimit + 1];
  const std::string f = HostFormat(spec, "", conversion);
  // The decimal point must not follow the process locale.
  const locale_t previous = uselocale(CLocale());
  const int written = std::snprintf(buffer, sizeof buffer, f.c_str(), value);
  // uselocale changes only the calling thread, and the previous locale must be put back before
  // anything else formats on it.
  uselocale(previous);
  AppendPiece(out, buffer, written);
}

}  // namespace

void TrimLineEnds(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

std::string FormatPrintf(std::string_view format, const PrintfArguments& args, bool trim) {
  std::string out;
  size_t pos = 0;
  while (pos < format.size()) {
    const char ch = format[pos];
    if (ch != '%') {
      out += ch;
      ++pos;
      continue;
    }
    size_t end = pos + 1;
    while (end < format.size() && InSpecSet(format[end])) ++end;
    // The unfinished tail is dropped: "abc%5" gives "abc".
    if (end >= format.size()) break;  // the format ends inside a specification
    const std::string_view body = format.substr(pos + 1, end - pos - 1);
    const char conversion = format[end];
    const std::string_view whole = format.substr(pos, end - pos + 1);
    pos = end + 1;
    // Tested before ParseSpec runs, so "%5%" gives a bare "%" and even "%*%" uses no argument.
    if (conversion == '%') {
      out += '%';
      continue;
    }
    if (!std::strchr("diuoxXcpeEfFgGaAsSn", conversion)) {
      out.append(whole);  // unknown: copied, no argument used
      continue;
    }
    const Spec spec = ParseSpec(body, args);
    if (!spec.valid) {
      out.append(whole);
      continue;
    }
    switch (conversion) {
      case 's':
        out += args.readText(args.nextWord(), 256);
        break;
      case 'S':
        out += args.readWideText(args.nextWord(), 256);
        break;
      case 'n':
        // The word must still be consumed, or every later conversion would read the wrong
        // argument.
        args.nextWord();  // a pointer the host never writes through
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
        FormatFloat(out, spec, conversion, args);
        break;
      default:
        FormatInteger(out, spec, conversion, args);
        break;
    }
  }
  // Trimming works on the finished text, so line ends that came from a final %s go too.
  if (trim) TrimLineEnds(out);
  return out;
}

std::string FormatGuestString(uint32_t format, uint32_t args, bool trim) {
  // The nextWord lambda holds this local by reference, so arguments must not outlive the call.
  uint32_t cursor = args;
  PrintfArguments arguments;
  arguments.nextWord = [&cursor] {
    const uint32_t word = ReadU32(cursor);
    cursor += 4;
    return word;
  };
  arguments.readText = [](uint32_t address, size_t maxBytes) { return ReadGuestCString(address, maxBytes); };
  arguments.readWideText = [](uint32_t address, size_t maxUnits) {
    return NarrowToLatin1(ReadGuestWideCString(address, maxUnits));
  };
  return FormatPrintf(ReadGuestCString(format, 4096), arguments, trim);
}

}  // namespace kernel
