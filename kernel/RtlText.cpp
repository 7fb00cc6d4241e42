/*
 * Provides the text and status conversions as functions that keep no state between calls. The
 * comparisons fold case one element at a time, and the two number conversions go through digit
 * values. Results come back through reference parameters beside a status, and a rejected base
 * leaves them untouched.
 */
#include "kernel/RtlText.h"

#include <utility>

namespace kernel {

int32_t CompareCountedBytes(std::string_view a, std::string_view b, bool caseInsensitive) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Bytes are compared unsigned, so 0x80 sorts after 'z' even where char is signed.
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (caseInsensitive) {
      x = UpperByte(x);
      y = UpperByte(y);
    }
    if (x != y) return static_cast<int32_t>(x) - static_cast<int32_t>(y);
  }
  return static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size());
}

int32_t CompareCountedUnits(std::u16string_view a, std::u16string_view b, bool caseInsensitive) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    uint16_t x = a[i], y = b[i];
    if (caseInsensitive) {
      x = UpperUnit(x);
      y = UpperUnit(y);
    }
    if (x != y) return static_cast<int32_t>(x) - static_cast<int32_t>(y);
  }
  return static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size());
}

uint32_t TextToInteger(std::u16string_view text, uint32_t base, uint32_t& value) {
  size_t pos = 0;
  while (pos < text.size() && text[pos] <= 0x20) ++pos;
  if (pos == text.size()) {
    // Only blanks: the value is 0 whatever the base.
    value = 0;
    return kStatusSuccess;
  }
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') {
    negative = text[pos] == '-';
    ++pos;
  }
  // Checked after the blank test, so blank text succeeds even with a base such as 7.
  if (base != 0 && base != 2 && base != 8 && base != 10 && base != 16) return kStatusInvalidParameter;
  if (base == 0) {
    base = 10;
    // The prefix needs two remaining units: "0x1F" gives 31, while "017" has no prefix letter and
    // stays decimal 17.
    if (text.size() - pos >= 2 && text[pos] == '0') {
      const char16_t next = LowerUnit(text[pos + 1]);
      const uint32_t prefixBase = next == 'b' ? 2 : next == 'x' ? 16 : next == 'o' ? 8 : 0;
      if (prefixBase) {
        base = prefixBase;
        pos += 2;
      }
    }
  }
  uint32_t result = 0;
  for (; pos < text.size(); ++pos) {
    // Units above 254 become 255, which is no digit, so they end the number.
    const uint16_t unit = text[pos] > 254 ? 255 : LowerUnit(text[pos]);
    uint32_t digit;
    if (unit >= '0' && unit <= '9') digit = unit - '0';
    else if (unit >= 'a' && unit <= 'f') digit = unit - 'a' + 10;
    else break;
    // In base 8, "19" stops at the 9 and gives 1.
    if (digit >= base) break;
    result = result * base + digit;
  }
  // Negation wraps: "-1" gives 0xFFFFFFFF.
  value = negative ? 0u - result : result;
  return kStatusSuccess;
}

uint32_t IntegerToDigits(uint32_t value, uint32_t base, std::string& digits) {
  if (base == 0) base = 10;
  if (base < 2 || base > 16) return kStatusInvalidParameter;
  static const char kDigits[] = "0123456789ABCDEF";
  // Base 2 needs at most 32 digits; the length is kept in n, not by a terminator.
  char buffer[33];
  size_t n = 0;
  // The body runs once even for 0, giving "0". Digits come out lowest first: 26 in base 16 yields
  // "A1", reversed below to "1A".
  do {
    buffer[n++] = kDigits[value % base];
    value /= base;
  } while (value);
  digits.assign(buffer, n);
  for (size_t i = 0; i < n / 2; ++i) std::swap(digits[i], digits[n - 1 - i]);
  return kStatusSuccess;
}

uint32_t NtStatusToDosError(uint32_t status) {
  struct Entry { uint32_t status, error; };
  static const Entry kTable[] = {
      {0x00000000, 0},    {0x00000102, 1460}, {0x00000103, 997}, {0x80000006, 18},  {0xC0000002, 120},
      {0xC0000008, 6},    {0xC000000D, 87},   {0xC000000F, 2},   {0xC0000011, 38},  {0xC0000017, 8},
      {0xC0000022, 5},    {0xC0000023, 122},  {0xC0000033, 123}, {0xC0000034, 2},   {0xC0000035, 183},
      {0xC000003A, 3},    {0xC000007F, 112},  {0xC000009D, 1167}, {0xC00000BA, 5},  {0xC00000BB, 50},
      {0xC0000103, 267},  {0xC0000121, 5},
  };
  for (const Entry& e : kTable)
    if (e.status == status) return e.error;
  // Reached only by statuses missing from the table; 0x00000102 is below the limit too but has
  // already returned 1460.
  return status < 0x40000000 ? 0 : 317;
}

}  // namespace kernel
