// Rtl character, counted-string and conversion exports. Lengths are computed
// in 32 bits and checked before they are stored in the 16-bit header fields;
// guest bytes move only through the bounded guest-memory helpers, and a bad
// guest range gives STATUS_ACCESS_VIOLATION where the export has a status.
#include <algorithm>
#include <string>

#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestString.h"
#include "kernel/RtlText.h"

namespace {

using kernel::GuestCountedString;
constexpr uint32_t kStatusAccessViolation = 0xC0000005;
// Longest NUL-terminated text a length field can describe.
constexpr size_t kMaxCountedBytes = 0xFFFF;

// On false, the exports with a status return kStatusAccessViolation, while the copies without one
// and FreeCountedString simply stop.
bool ReadHeader(uint32_t address, GuestCountedString& header) {
  return kernel::ReadCountedStringHeader(address, header);
}

// Writes exactly the units given; a caller that wants a terminator appends it to units first.
bool WriteUnits(uint32_t address, const std::u16string& units) {
  return kernel::WriteGuest(address, units.data(), units.size() * 2);
}

// ---- Characters -----------------------------------------------------------

KERNEL_EXPORT(296, RtlLowerChar, Stdcall, 1) { return kernel::LowerByte(static_cast<uint8_t>(args.U32(1))); }
// Only the low byte of the argument word counts; the upper 24 bits are dropped before the lookup.
KERNEL_EXPORT(316, RtlUpperChar, Stdcall, 1) { return kernel::UpperByte(static_cast<uint8_t>(args.U32(1))); }
KERNEL_EXPORT(275, RtlDowncaseUnicodeChar, Stdcall, 1) {
  return kernel::LowerUnit(static_cast<uint16_t>(args.U32(1)));
}
KERNEL_EXPORT(313, RtlUpcaseUnicodeChar, Stdcall, 1) {
  return kernel::UpperUnit(static_cast<uint16_t>(args.U32(1)));
}

// ---- Initialisation, creation and release ---------------------------------

KERNEL_EXPORT(289, RtlInitAnsiString, Stdcall, 2) {
  const uint32_t source = args.U32(2);
  // The header points at the guest's own text and nothing is copied, so that text must outlive the
  // string. A null source leaves both lengths and the buffer 0.
  GuestCountedString header{0, 0, source};
  if (source) {
    // Capped so that MaximumLength = Length + 1 still fits 16 bits.
    const size_t n = kernel::ReadGuestCString(source, kMaxCountedBytes - 1).size();
    // Length leaves the NUL out and MaximumLength counts it: "abc" gives 3 and 4.
    header.length = static_cast<uint16_t>(n);
    header.maximumLength = static_cast<uint16_t>(n + 1);
  }
  kernel::WriteCountedStringHeader(args.U32(1), header);
  return 0;
}

KERNEL_EXPORT(290, RtlInitUnicodeString, Stdcall, 2) {
  const uint32_t source = args.U32(2);
  GuestCountedString header{0, 0, source};
  if (source) {
    // Capped so that MaximumLength = Length + 2 still fits 16 bits.
    const size_t units = kernel::ReadGuestWideCString(source, (kMaxCountedBytes - 2) / 2).size();
    // Both fields are in bytes: "abc" gives 6 and 8. The cap of 32766 units gives at most 65532
    // and 65534.
    header.length = static_cast<uint16_t>(units * 2);
    header.maximumLength = static_cast<uint16_t>(units * 2 + 2);
  }
  kernel::WriteCountedStringHeader(args.U32(1), header);
  return 0;
}

// Returns 1 (TRUE) on success, 0 when the text is too long for a counted
// string or the pool is exhausted (the destination is then not touched).
KERNEL_EXPORT(274, RtlCreateUnicodeString, Stdcall, 2) {
  const uint32_t destination = args.U32(1);
  // The cap is one unit more than fits, so that a text which is too long is refused below instead
  // of being cut. 32767 units make 65534 bytes, and with the terminator 65536, which exceeds the
  // limit.
  const std::u16string text = kernel::ReadGuestWideCString(args.U32(2), kMaxCountedBytes / 2);
  const uint32_t bytes = static_cast<uint32_t>(text.size() * 2);
  // Both checks come before the allocation, so a refusal here leaves nothing to free.
  if (bytes + 2 > kMaxCountedBytes || !destination) return 0;
  const uint32_t buffer = kernel::AllocateSystemMemory(bytes + 2, 16);
  if (!buffer) return 0;
  WriteUnits(buffer, text);  // the terminator is already zero
  kernel::WriteCountedStringHeader(
      destination, {static_cast<uint16_t>(bytes), static_cast<uint16_t>(bytes + 2), buffer});
  return 1;
}

// Releases buffers that came from AllocateSystemMemory, such as those of RtlCreateUnicodeString
// and the allocating conversions. A header that cannot be read is left alone.
uint32_t FreeCountedString(uint32_t address) {
  GuestCountedString header;
  if (!ReadHeader(address, header)) return 0;
  if (header.buffer) kernel::FreeSystemMemory(header.buffer);
  // Clearing the whole header makes a second free of the same string harmless, since its buffer is
  // then 0.
  kernel::WriteCountedStringHeader(address, {});
  return 0;
}

KERNEL_EXPORT(287, RtlFreeUnicodeString, Stdcall, 1) { return FreeCountedString(args.U32(1)); }
KERNEL_EXPORT(286, RtlFreeAnsiString, Stdcall, 1) { return FreeCountedString(args.U32(1)); }

// ---- Copies -----------------------------------------------------------------

enum class Case { Keep, Upper, Lower };

// Copies as much as fits through a host buffer and cuts the rest without reporting it. A source of
// 0, or one whose header cannot be read, leaves bytes empty and so sets the destination's length
// to 0. Only Case::Upper changes the text here; the callers pass Keep or Upper.
void CopyBytes(uint32_t destinationAddress, uint32_t sourceAddress, Case mapping) {
  GuestCountedString destination;
  if (!ReadHeader(destinationAddress, destination)) return;
  GuestCountedString source{};
  std::string bytes;
  if (sourceAddress && ReadHeader(sourceAddress, source)) {
    // With a MaximumLength of 4, a 5-byte source gives 4 bytes and no terminator; with 8 it gives
    // all 5 and a NUL.
    const uint16_t n = std::min(destination.maximumLength, source.length);
    bytes.resize(n);
    // Returning before any write leaves the destination's text and header as they were.
    if (n && !kernel::ReadGuest(source.buffer, bytes.data(), n)) return;
    for (char& c : bytes)
      if (mapping == Case::Upper) c = static_cast<char>(kernel::UpperByte(static_cast<uint8_t>(c)));
    if (n < destination.maximumLength) bytes += '\0';
    if (!kernel::WriteGuest(destination.buffer, bytes.data(), bytes.size())) return;
    // Takes the terminator off again, because Length must count only the text.
    bytes.resize(n);
  }
  destination.length = static_cast<uint16_t>(bytes.size());
  kernel::WriteCountedStringHeader(destinationAddress, destination);
}

// The UTF-16 copy shared by RtlCopyUnicodeString and the case-converting copies.
uint32_t CopyUnits(uint32_t destinationAddress, GuestCountedString destination, const std::u16string& source,
                   Case mapping) {
  // Lengths are in bytes, so the result is rounded down to whole units. A MaximumLength of 7 and a
  // source of 5 units give min(7, 10) = 7, then 6 bytes or 3 units, with no room for a terminator.
  const uint32_t n = std::min<uint32_t>(destination.maximumLength, static_cast<uint32_t>(source.size() * 2)) & ~1u;
  std::u16string units = source.substr(0, n / 2);
  for (char16_t& u : units)
    u = mapping == Case::Upper ? kernel::UpperUnit(u) : mapping == Case::Lower ? kernel::LowerUnit(u) : u;
  if (destination.maximumLength >= n + 2) units += u'\0';
  // The text is written before the header, so a failed write never leaves a new length that
  // describes old text.
  if (!WriteUnits(destination.buffer, units)) return kStatusAccessViolation;
  destination.length = static_cast<uint16_t>(n);
  kernel::WriteCountedStringHeader(destinationAddress, destination);
  return 0;
}

KERNEL_EXPORT(272, RtlCopyString, Stdcall, 2) {
  CopyBytes(args.U32(1), args.U32(2), Case::Keep);
  return 0;
}

KERNEL_EXPORT(317, RtlUpperString, Stdcall, 2) {
  CopyBytes(args.U32(1), args.U32(2), Case::Upper);
  return 0;
}

KERNEL_EXPORT(273, RtlCopyUnicodeString, Stdcall, 2) {
  GuestCountedString destination;
  if (!ReadHeader(args.U32(1), destination)) return 0;
  // A null source empties the string by its length alone; the buffer is not touched.
  if (!args.U32(2)) {
    destination.length = 0;
    kernel::WriteCountedStringHeader(args.U32(1), destination);
    return 0;
  }
  // The status is dropped because this export has none to return.
  CopyUnits(args.U32(1), destination, kernel::ReadGuestUnicodeString(args.U32(2)), Case::Keep);
  return 0;
}

// A Source of 0 counts as an empty string.
uint32_t CaseConvertingCopy(uint32_t destinationAddress, uint32_t sourceAddress, bool allocate, Case mapping) {
  // source starts as zeros, so a null source passes the length checks below as an empty string.
  GuestCountedString destination, source{};
  if (!ReadHeader(destinationAddress, destination)) return kStatusAccessViolation;
  if (sourceAddress && !ReadHeader(sourceAddress, source)) return kStatusAccessViolation;
  const std::u16string text = kernel::ReadGuestUnicodeString(sourceAddress);
  // ReadGuestUnicodeString returns no status, so a text that differs in size from the header's
  // length is what shows a failed read. An odd length is rounded down first: 7 expects 6 bytes.
  if (text.size() * 2 != (source.length & ~1u)) return kStatusAccessViolation;
  if (allocate) {
    // Computed in 32 bits so that it cannot wrap: a length of 0xFFFE gives 0x10000 and is refused,
    // where 16 bits would give 0.
    const uint32_t size = uint32_t{source.length} + 2;
    if (size > kMaxCountedBytes) return kernel::kStatusInvalidParameter;
    const uint32_t buffer = kernel::AllocateSystemMemory(size, 16);
    if (!buffer) return kernel::kStatusNoMemory;
    // Only the host's copy of the header changes here; the guest sees the new buffer when
    // CopyUnits writes the header after the text.
    destination.buffer = buffer;
    destination.maximumLength = static_cast<uint16_t>(size);
  } else if (destination.maximumLength < source.length) {
    // Unlike RtlCopyUnicodeString, a conversion never cuts its text: it needs room for the whole
    // source, though not for a terminator.
    return kernel::kStatusBufferTooSmall;
  }
  return CopyUnits(destinationAddress, destination, text, mapping);
}

KERNEL_EXPORT(314, RtlUpcaseUnicodeString, Stdcall, 3) {
  // The allocate flag is a one-byte boolean, so the upper bits of its argument word are masked
  // off.
  return CaseConvertingCopy(args.U32(1), args.U32(2), (args.U32(3) & 0xFF) != 0, Case::Upper);
}

KERNEL_EXPORT(276, RtlDowncaseUnicodeString, Stdcall, 3) {
  return CaseConvertingCopy(args.U32(1), args.U32(2), (args.U32(3) & 0xFF) != 0, Case::Lower);
}

// ---- Character-set copies -------------------------------------------------

KERNEL_EXPORT(260, RtlAnsiStringToUnicodeString, Stdcall, 3) {
  GuestCountedString destination, source{};
  if (!ReadHeader(args.U32(1), destination)) return kStatusAccessViolation;
  if (args.U32(2) && !ReadHeader(args.U32(2), source)) return kStatusAccessViolation;
  std::string bytes;  // a Source of 0 counts as an empty string
  if (args.U32(2) && !kernel::TryReadGuestAnsiString(args.U32(2), bytes)) return kStatusAccessViolation;
  // Each byte becomes one unit, so n counts both the source bytes and the resulting units.
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  if (args.U32(3) & 0xFF) {
    // 2n + 2 must fit the 16-bit MaximumLength.
    if (2 * n + 2 > kMaxCountedBytes) return kernel::kStatusInvalidParameter;
    const uint32_t buffer = kernel::AllocateSystemMemory(2 * n + 2, 16);
    if (!buffer) return kernel::kStatusNoMemory;
    destination.buffer = buffer;
    destination.maximumLength = static_cast<uint16_t>(2 * n + 2);
  } else if (destination.maximumLength < 2 * n) {
    // The terminator is optional: 3 characters need 6 bytes, and it is added only from 8 upwards.
    return kernel::kStatusBufferTooSmall;
  }
  std::u16string units(bytes.size(), u'\0');
  // The cast to uint8_t prevents sign extension: byte 0xE9 must become 0x00E9, not 0xFFE9.
  for (size_t i = 0; i < bytes.size(); ++i) units[i] = static_cast<uint8_t>(bytes[i]);
  if (destination.maximumLength >= 2 * n + 2) units += u'\0';
  if (!WriteUnits(destination.buffer, units)) return kStatusAccessViolation;
  destination.length = static_cast<uint16_t>(2 * n);
  kernel::WriteCountedStringHeader(args.U32(1), destination);
  return 0;
}

KERNEL_EXPORT(308, RtlUnicodeStringToAnsiString, Stdcall, 3) {
  GuestCountedString destination, source{};
  if (!ReadHeader(args.U32(1), destination)) return kStatusAccessViolation;
  if (args.U32(2) && !ReadHeader(args.U32(2), source)) return kStatusAccessViolation;
  const std::u16string units = kernel::ReadGuestUnicodeString(args.U32(2));
  // Fewer units than the header promises means that the source text could not be read in full.
  if (units.size() != source.length / 2u) return kStatusAccessViolation;
  const uint32_t n = static_cast<uint32_t>(units.size());
  if (args.U32(3) & 0xFF) {
    // No size check is needed: a 16-bit byte length holds at most 32767 units, so n + 1 fits
    // MaximumLength.
    const uint32_t buffer = kernel::AllocateSystemMemory(n + 1, 16);
    if (!buffer) return kernel::kStatusNoMemory;
    destination.buffer = buffer;
    destination.maximumLength = static_cast<uint16_t>(n + 1);
  } else if (destination.maximumLength < n) {
    return kernel::kStatusBufferTooSmall;
  }
  std::string bytes = kernel::NarrowToLatin1(units);
  // Added only when there is room, and left out of Length, which is set from n.
  if (n < destination.maximumLength) bytes += '\0';
  if (!kernel::WriteGuest(destination.buffer, bytes.data(), bytes.size())) return kStatusAccessViolation;
  destination.length = static_cast<uint16_t>(n);
  kernel::WriteCountedStringHeader(args.U32(1), destination);
  return 0;
}

KERNEL_EXPORT(299, RtlMultiByteToUnicodeN, Stdcall, 5) {
  // Limited by the output size in bytes and by the input count: 10 output bytes and 8 input
  // characters convert 5. The rest is dropped and the call still succeeds.
  const uint32_t n = std::min(args.U32(5), args.U32(2) / 2);
  std::string bytes(n, '\0');
  if (n && !kernel::ReadGuest(args.U32(4), bytes.data(), n)) return kStatusAccessViolation;
  std::u16string units(n, u'\0');
  for (uint32_t i = 0; i < n; ++i) units[i] = static_cast<uint8_t>(bytes[i]);
  // No terminator is added; the caller learns the extent only from the byte count reported below.
  if (!WriteUnits(args.U32(1), units)) return kStatusAccessViolation;
  // Reports bytes, not characters, and only after the write has succeeded. The pointer is
  // optional.
  if (args.U32(3)) kernel::WriteU32(args.U32(3), 2 * n);
  return 0;
}

// Shared by the plain and the upper-casing export. The output holds one byte per unit and the
// input length is in bytes, so 8 output bytes and 10 input bytes convert 5 units. As in the
// opposite direction, no terminator is added.
uint32_t UnicodeToMultiByte(const guest::ExportArgs& args, bool upper) {
  const uint32_t n = std::min(args.U32(2), args.U32(5) / 2);
  std::u16string units(n, u'\0');
  if (n && !kernel::ReadGuest(args.U32(4), units.data(), uint64_t{n} * 2)) return kStatusAccessViolation;
  // Case is mapped while the text is still UTF-16, so the mapping sees the original unit and not
  // the '?' that narrowing may put in its place.
  if (upper)
    for (char16_t& u : units) u = kernel::UpperUnit(u);
  const std::string bytes = kernel::NarrowToLatin1(units);
  if (!kernel::WriteGuest(args.U32(1), bytes.data(), bytes.size())) return kStatusAccessViolation;
  if (args.U32(3)) kernel::WriteU32(args.U32(3), n);
  return 0;
}

KERNEL_EXPORT(310, RtlUnicodeToMultiByteN, Stdcall, 5) { return UnicodeToMultiByte(args, false); }
KERNEL_EXPORT(315, RtlUpcaseUnicodeToMultiByteN, Stdcall, 5) { return UnicodeToMultiByte(args, true); }

KERNEL_EXPORT(300, RtlMultiByteToUnicodeSize, Stdcall, 3) {
  // One byte always becomes one unit, so the size follows from the count alone and the text is
  // never read. No terminator is included.
  if (args.U32(1)) kernel::WriteU32(args.U32(1), args.U32(3) * 2);
  return 0;
}

KERNEL_EXPORT(311, RtlUnicodeToMultiByteSize, Stdcall, 3) {
  // An odd trailing byte is not a unit: 5 bytes give 2.
  if (args.U32(1)) kernel::WriteU32(args.U32(1), args.U32(3) / 2);
  return 0;
}

// ---- Comparisons --------------------------------------------------------------

KERNEL_EXPORT(270, RtlCompareString, Stdcall, 3) {
  // The order is signed; the cast carries a negative result as two's complement, so -1 is returned
  // as 0xFFFFFFFF.
  return static_cast<uint32_t>(kernel::CompareGuestStrings(args.U32(1), args.U32(2), (args.U32(3) & 0xFF) != 0));
}
KERNEL_EXPORT(279, RtlEqualString, Stdcall, 3) {
  // Turns the three-way result into a boolean: 1 when the comparison gives 0, otherwise 0.
  return kernel::CompareGuestStrings(args.U32(1), args.U32(2), (args.U32(3) & 0xFF) != 0) == 0;
}
KERNEL_EXPORT(271, RtlCompareUnicodeString, Stdcall, 3) {
  return static_cast<uint32_t>(
      kernel::CompareGuestUnicodeStrings(args.U32(1), args.U32(2), (args.U32(3) & 0xFF) != 0));
}
KERNEL_EXPORT(280, RtlEqualUnicodeString, Stdcall, 3) {
  return kernel::CompareGuestUnicodeStrings(args.U32(1), args.U32(2), (args.U32(3) & 0xFF) != 0) == 0;
}

// ---- Appends -------------------------------------------------------------------

uint32_t AppendCounted(uint32_t destinationAddress, uint32_t sourceAddress) {
  // Serves both 8-bit and UTF-16 strings, because every length here is in bytes. It appends
  // everything or nothing, and adds no terminator.
  GuestCountedString destination, source;
  if (!ReadHeader(destinationAddress, destination) || !ReadHeader(sourceAddress, source))
    return kStatusAccessViolation;
  // The sum is taken in 32 bits: 0xFFF0 + 0x20 is 0x10010 and is refused, where a 16-bit sum would
  // wrap to 0x10 and pass.
  if (uint32_t{destination.maximumLength} < uint32_t{destination.length} + source.length)
    return kernel::kStatusBufferTooSmall;
  // An empty source skips the move, so its buffer address does not matter.
  if (source.length &&
      !kernel::MoveGuest(destination.buffer + destination.length, source.buffer, source.length))
    return kStatusAccessViolation;
  // Set only after the move has succeeded, so a failure leaves the old string intact.
  destination.length = static_cast<uint16_t>(destination.length + source.length);
  kernel::WriteCountedStringHeader(destinationAddress, destination);
  return 0;
}

KERNEL_EXPORT(261, RtlAppendStringToString, Stdcall, 2) { return AppendCounted(args.U32(1), args.U32(2)); }
KERNEL_EXPORT(262, RtlAppendUnicodeStringToString, Stdcall, 2) { return AppendCounted(args.U32(1), args.U32(2)); }

KERNEL_EXPORT(263, RtlAppendUnicodeToString, Stdcall, 2) {
  // A null source succeeds before the destination is even read.
  if (!args.U32(2)) return 0;
  GuestCountedString destination;
  if (!ReadHeader(args.U32(1), destination)) return kStatusAccessViolation;
  // The cap of 32768 units makes 65536 bytes, more than any MaximumLength can hold, so an overlong
  // text fails the size check instead of being appended in part.
  const std::u16string text = kernel::ReadGuestWideCString(args.U32(2), kMaxCountedBytes / 2 + 1);
  const uint32_t n = static_cast<uint32_t>(text.size() * 2);
  const uint32_t newLength = uint32_t{destination.length} + n;
  if (destination.maximumLength < newLength) return kernel::kStatusBufferTooSmall;
  std::u16string units = text;
  // Length 4, MaximumLength 10 and a text of 2 units give a new length of 8, so the terminator
  // just fits at offset 8.
  if (destination.maximumLength >= newLength + 2) units += u'\0';
  if (!WriteUnits(destination.buffer + destination.length, units)) return kStatusAccessViolation;
  destination.length = static_cast<uint16_t>(newLength);
  kernel::WriteCountedStringHeader(args.U32(1), destination);
  return 0;
}

// ---- Integers and text -------------------------------------------------------

KERNEL_EXPORT(267, RtlCharToInteger, Stdcall, 3) {
  const std::string text = kernel::ReadGuestCString(args.U32(1), kMaxCountedBytes);
  std::u16string units(text.size(), u'\0');
  // Widened unit by unit so that 8-bit and UTF-16 texts share the one parser, TextToInteger.
  for (size_t i = 0; i < text.size(); ++i) units[i] = static_cast<uint8_t>(text[i]);
  uint32_t value = 0;
  const uint32_t status = kernel::TextToInteger(units, args.U32(2), value);
  // On a parse error the guest's result variable is left unwritten.
  if (status != 0) return status;
  return kernel::WriteU32(args.U32(3), value) ? 0 : kStatusAccessViolation;
}

KERNEL_EXPORT(309, RtlUnicodeStringToInteger, Stdcall, 3) {
  uint32_t value = 0;
  const uint32_t status = kernel::TextToInteger(kernel::ReadGuestUnicodeString(args.U32(1)), args.U32(2), value);
  if (status != 0) return status;
  return kernel::WriteU32(args.U32(3), value) ? 0 : kStatusAccessViolation;
}

KERNEL_EXPORT(292, RtlIntegerToChar, Stdcall, 4) {
  std::string digits;
  const uint32_t status = kernel::IntegerToDigits(args.U32(1), args.U32(2), digits);
  if (status != 0) return status;
  const uint32_t outputLength = args.U32(3);
  // Checked before anything is written, so a short buffer is not partly filled. The status differs
  // from the kStatusBufferTooSmall of RtlIntegerToUnicodeString.
  if (outputLength < digits.size()) return kernel::kStatusBufferOverflow;
  // Three digits in a 3-byte buffer are stored without a NUL; a fourth byte would receive one.
  if (digits.size() < outputLength) digits += '\0';
  return kernel::WriteGuest(args.U32(4), digits.data(), digits.size()) ? 0 : kStatusAccessViolation;
}

KERNEL_EXPORT(293, RtlIntegerToUnicodeString, Stdcall, 3) {
  std::string digits;
  const uint32_t status = kernel::IntegerToDigits(args.U32(1), args.U32(2), digits);
  if (status != 0) return status;
  GuestCountedString destination;
  // The digits are made first, so an IntegerToDigits error is returned even when the destination
  // header is unreadable.
  if (!ReadHeader(args.U32(3), destination)) return kStatusAccessViolation;
  const uint32_t bytes = static_cast<uint32_t>(digits.size() * 2);
  if (destination.maximumLength < bytes) return kernel::kStatusBufferTooSmall;
  // Each digit character widens to one unit, which is why bytes is twice the digit count.
  std::u16string units(digits.begin(), digits.end());
  if (destination.maximumLength >= bytes + 2) units += u'\0';
  if (!WriteUnits(destination.buffer, units)) return kStatusAccessViolation;
  destination.length = static_cast<uint16_t>(bytes);
  kernel::WriteCountedStringHeader(args.U32(3), destination);
  return 0;
}

KERNEL_EXPORT(301, RtlNtStatusToDosError, Stdcall, 1) { return kernel::NtStatusToDosError(args.U32(1)); }

}  // namespace
