/*
 * Copies guest strings, counted or NUL-terminated, into host strings and compares them on those
 * copies. A counted string takes two steps, the 8-byte header and then the bytes its buffer field
 * points to, and either may fail. Only TryReadGuestAnsiString reports the failure; the other text
 * readers return empty or shortened text.
 */
#include "kernel/GuestString.h"

#include <algorithm>
#include <cstring>

#include "kernel/GuestMemory.h"
#include "kernel/RtlText.h"

namespace kernel {

bool ReadCountedStringHeader(uint32_t address, GuestCountedString& out) {
  return address != 0 && TryRead(address, out);
}

bool WriteCountedStringHeader(uint32_t address, const GuestCountedString& header) {
  return address != 0 && Write(address, header);
}

bool TryReadGuestAnsiString(uint32_t address, std::string& out) {
  out.clear();
  GuestCountedString header;
  if (!ReadCountedStringHeader(address, header)) return false;
  // A zero buffer or length is a valid empty string, so this succeeds without touching the buffer.
  if (header.buffer == 0 || header.length == 0) return true;
  out.resize(header.length);
  if (!ReadGuest(header.buffer, out.data(), header.length)) {
    out.clear();
    return false;
  }
  return true;
}

std::string ReadGuestAnsiString(uint32_t address) {
  std::string text;
  TryReadGuestAnsiString(address, text);
  return text;
}

std::u16string ReadGuestUnicodeString(uint32_t address) {
  GuestCountedString header;
  if (!ReadCountedStringHeader(address, header) || header.buffer == 0) return {};
  // The length is in bytes and an odd last byte is dropped: 7 gives 3 units, 1 gives none.
  std::u16string text(header.length / 2, u'\0');
  if (text.empty()) return text;
  if (!ReadGuest(header.buffer, text.data(), text.size() * 2)) return {};
  return text;
}

std::string ReadGuestCString(uint32_t address, size_t maxBytes) {
  std::string text;
  uint64_t at = address;
  if (address == 0) return text;
  while (text.size() < maxBytes && at < kGuestSpaceSize) {
    // One readable stretch at a time: up to the end of the page.
    const uint64_t pageEnd = (at | (kPageSize - 1)) + 1;
    // GuestSpan refuses a whole range for one bad page, so asking per page keeps the text before
    // it. From 0x1FF0 with maxBytes 100, the first pass takes 16 bytes and the second 84.
    const uint64_t want = std::min<uint64_t>(pageEnd - at, maxBytes - text.size());
    const uint8_t* bytes = GuestSpan(static_cast<uint32_t>(at), want);
    if (!bytes) break;
    const void* nul = std::memchr(bytes, 0, want);
    if (nul) {
      text.append(reinterpret_cast<const char*>(bytes), static_cast<const uint8_t*>(nul) - bytes);
      break;
    }
    text.append(reinterpret_cast<const char*>(bytes), want);
    at += want;
  }
  return text;
}

std::u16string ReadGuestWideCString(uint32_t address, size_t maxUnits) {
  std::u16string text;
  if (address == 0) return text;
  // The 64-bit position ends the loop at 4 GB instead of wrapping to address 0.
  for (uint64_t at = address; text.size() < maxUnits && at + 2 <= kGuestSpaceSize; at += 2) {
    uint16_t unit;
    if (!TryRead(static_cast<uint32_t>(at), unit) || unit == 0) break;
    text += static_cast<char16_t>(unit);
  }
  return text;
}

std::string NarrowToLatin1(const std::u16string& text) {
  std::string out(text.size(), '\0');
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(NarrowUnit(text[i]));
  return out;
}

int32_t CompareGuestStrings(uint32_t string1, uint32_t string2, bool caseInsensitive) {
  return CompareCountedBytes(ReadGuestAnsiString(string1), ReadGuestAnsiString(string2), caseInsensitive);
}

int32_t CompareGuestUnicodeStrings(uint32_t string1, uint32_t string2, bool caseInsensitive) {
  return CompareCountedUnits(ReadGuestUnicodeString(string1), ReadGuestUnicodeString(string2), caseInsensitive);
}

}  // namespace kernel
