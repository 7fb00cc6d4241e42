#pragma once
// The pure text algorithms behind the Rtl string and conversion exports:
// ASCII-only case mapping, Latin-1 widening and "?" narrowing, counted-string
// comparison, text to integer and integer to text, and the NTSTATUS to Win32
// error mapping. They work on host copies; the exports move guest bytes.
#include <cstdint>
#include <string>
#include <string_view>

namespace kernel {

constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusBufferOverflow = 0x80000005;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;
constexpr uint32_t kStatusBufferTooSmall = 0xC0000023;

// Only the ASCII letters change case; every other byte or unit is kept.
inline uint8_t UpperByte(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }
inline uint8_t LowerByte(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }
inline uint16_t UpperUnit(uint16_t u) { return u < 128 ? UpperByte(static_cast<uint8_t>(u)) : u; }
inline uint16_t LowerUnit(uint16_t u) { return u < 128 ? LowerByte(static_cast<uint8_t>(u)) : u; }
// Code units up to 255 keep their value; larger ones become '?'.
inline uint8_t NarrowUnit(uint16_t u) { return u <= 255 ? static_cast<uint8_t>(u) : '?'; }

// byte1 - byte2 at the first difference (after upper-casing when asked),
// else length1 - length2.
int32_t CompareCountedBytes(std::string_view a, std::string_view b, bool caseInsensitive);
// The same over code units; the length difference counts units, not bytes.
int32_t CompareCountedUnits(std::u16string_view a, std::u16string_view b, bool caseInsensitive);

// Text to integer over code units (bytes are passed widened). Leading units up
// to 0x20 are skipped, one sign may follow, base 0 reads a "0b", "0o" or "0x"
// prefix, digits end at the first non-digit; 32-bit wrapping arithmetic.
// Returns kStatusInvalidParameter (value untouched) for a base other than 0,
// 2, 8, 10 or 16.
uint32_t TextToInteger(std::u16string_view text, uint32_t base, uint32_t& value);

// The unsigned value's digits ("0123456789ABCDEF", most significant first).
// Base 0 means 10; bases 1 and above 16 have no digit set and give
// kStatusInvalidParameter.
uint32_t IntegerToDigits(uint32_t value, uint32_t base, std::string& digits);

// The Win32 error code for an NTSTATUS.
uint32_t NtStatusToDosError(uint32_t status);

}  // namespace kernel
