#pragma once
// Readers that turn the title's strings into host strings, for every kernel
// module. All reads go through the bounded guest-memory helpers: a bad
// address never faults the host, it reads as missing text.
//
// Guest records (little-endian):
//   ANSI_STRING / STRING   u16 Length, u16 MaximumLength, u32 Buffer (bytes)
//   UNICODE_STRING         the same, Buffer of UTF-16 code units, lengths in bytes
#include <cstdint>
#include <string>

namespace kernel {

struct GuestCountedString {
  uint16_t length = 0;
  uint16_t maximumLength = 0;
  uint32_t buffer = 0;
};
static_assert(sizeof(GuestCountedString) == 8);

// The 8-byte header at address; false when it is unreadable (address 0 too).
bool ReadCountedStringHeader(uint32_t address, GuestCountedString& out);
bool WriteCountedStringHeader(uint32_t address, const GuestCountedString& header);

// Exactly Length bytes of the ANSI_STRING at address (embedded NULs kept).
// Empty when the address or its Buffer is 0, or the bytes are unreadable.
std::string ReadGuestAnsiString(uint32_t address);
// Like ReadGuestAnsiString, but tells an unreadable string from an empty one.
bool TryReadGuestAnsiString(uint32_t address, std::string& out);
// Length / 2 code units of the UNICODE_STRING at address; empty as above.
std::u16string ReadGuestUnicodeString(uint32_t address);

// The bytes at address up to the first NUL or maxBytes bytes, whichever comes
// first; empty for address 0 or maxBytes 0. Reading stops early at the first
// byte that is not readable guest memory.
std::string ReadGuestCString(uint32_t address, size_t maxBytes);
// The same for NUL-terminated UTF-16 text, at most maxUnits code units.
std::u16string ReadGuestWideCString(uint32_t address, size_t maxUnits);

// Code units narrowed to bytes: up to 255 keep their value, others become '?'.
std::string NarrowToLatin1(const std::u16string& text);

// RtlCompareString / RtlCompareUnicodeString on the records at the two
// addresses (see kernel/RtlText.h for the rule).
int32_t CompareGuestStrings(uint32_t string1, uint32_t string2, bool caseInsensitive);
int32_t CompareGuestUnicodeStrings(uint32_t string1, uint32_t string2, bool caseInsensitive);

}  // namespace kernel
