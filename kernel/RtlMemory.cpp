// Rtl memory, byte-swap, large-integer and stack-walk exports. Every guest
// range is checked whole before the host touches it; a bad range does nothing.
#include <cstring>

#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"

namespace {

using kernel::GuestSpan;

KERNEL_EXPORT(320, RtlZeroMemory, Stdcall, 2) {
  kernel::FillGuest(args.U32(1), 0, args.U32(2));
  return 0;
}

KERNEL_EXPORT(284, RtlFillMemory, Stdcall, 3) {
  // The length is the second argument and the fill value the third, of which only the low byte
  // counts.
  kernel::FillGuest(args.U32(1), static_cast<uint8_t>(args.U32(3)), args.U32(2));
  return 0;
}

KERNEL_EXPORT(285, RtlFillMemoryUlong, Stdcall, 3) {
  // Only whole words are filled: a length of 10 gives 2 words, and the last 2 bytes stay as they
  // were.
  const uint32_t words = args.U32(2) / 4;
  const uint32_t pattern = args.U32(3);
  if (uint8_t* p = GuestSpan(args.U32(1), uint64_t{words} * 4)) {
    // memcpy, because the guest address need not be 4-byte aligned.
    for (uint32_t i = 0; i < words; ++i) std::memcpy(p + 4 * i, &pattern, 4);
  }
  return 0;
}

KERNEL_EXPORT(298, RtlMoveMemory, Stdcall, 3) {
  kernel::MoveGuest(args.U32(1), args.U32(2), args.U32(3));
  return 0;
}

KERNEL_EXPORT(268, RtlCompareMemory, Stdcall, 3) {
  const uint32_t length = args.U32(3);
  const uint8_t* a = GuestSpan(args.U32(1), length);
  const uint8_t* b = GuestSpan(args.U32(2), length);
  if (!a || !b) return 0;
  uint32_t n = 0;
  while (n < length && a[n] == b[n]) ++n;
  // The result is the number of equal leading bytes, so length itself means that the ranges are
  // equal.
  return n;
}

KERNEL_EXPORT(269, RtlCompareMemoryUlong, Stdcall, 3) {
  const uint32_t words = args.U32(2) / 4;
  const uint32_t pattern = args.U32(3);
  const uint8_t* p = GuestSpan(args.U32(1), uint64_t{words} * 4);
  if (!p) return 0;
  uint32_t i = 0;
  for (; i < words; ++i) {
    uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    if (v != pattern) break;
  }
  // Counted in bytes, not words: a mismatch in the third word returns 8.
  return 4 * i;
}

// A fastcall export gets its first argument in ecx, hence no stack arguments.
KERNEL_EXPORT(307, RtlUlongByteSwap, Fastcall, 0) { return __builtin_bswap32(ctx.ecx); }

KERNEL_EXPORT(318, RtlUshortByteSwap, Fastcall, 0) {
  // The upper half of ecx is ignored: 0x1234 in the low half gives 0x3412.
  return __builtin_bswap16(static_cast<uint16_t>(ctx.ecx));
}

KERNEL_EXPORT64(281, RtlExtendedIntegerMultiply, Stdcall, 3) {
  const int64_t multiplicand = static_cast<int64_t>(args.U64(1));
  // The 64-bit multiplicand fills argument words 1 and 2, so the multiplier is word 3,
  // sign-extended.
  const int64_t multiplier = args.I32(3);
  // Multiplying as unsigned gives the same low 64 bits and wraps, where signed overflow would be
  // undefined.
  return static_cast<uint64_t>(multiplicand) * static_cast<uint64_t>(multiplier);
}

KERNEL_EXPORT64(282, RtlExtendedLargeIntegerDivide, Stdcall, 4) {
  const uint64_t dividend = args.U64(1);
  const uint32_t divisor = args.U32(3);
  const uint32_t remainderPointer = args.U32(4);
  uint64_t quotient = 0;
  uint32_t remainder = 0;
  // A zero divisor must not reach the host division, which would trap; quotient and remainder then
  // stay 0.
  if (divisor != 0) {
    quotient = dividend / divisor;
    remainder = static_cast<uint32_t>(dividend % divisor);
  }
  if (remainderPointer) kernel::WriteU32(remainderPointer, remainder);
  return quotient;
}

KERNEL_EXPORT64(283, RtlExtendedMagicDivide, Stdcall, 5) {
  const int64_t dividend = static_cast<int64_t>(args.U64(1));
  const uint64_t magic = args.U64(3);
  // Only the low byte counts, and it is kept below 64 because a wider shift of a 64-bit value is
  // undefined.
  const unsigned shift = args.U32(5) & 0xFF & 63;
  const uint64_t magnitude = dividend < 0 ? 0 - static_cast<uint64_t>(dividend) : static_cast<uint64_t>(dividend);
  const unsigned __int128 product = static_cast<unsigned __int128>(magnitude) * magic;
  // Divides by multiplying with a scaled reciprocal and keeping the high half. For 100 / 10, magic
  // 0xCCCCCCCCCCCCCCCD and shift 3 give a high half of 80, then 10. Working on the magnitude makes
  // -100 give -10, rounding toward zero.
  const uint64_t quotient = static_cast<uint64_t>(product >> 64) >> shift;
  return dividend < 0 ? 0 - quotient : quotient;
}

// No frames are walked: the title's frames are translated host code.
KERNEL_EXPORT(288, RtlGetCallersAddress, Stdcall, 2) {
  if (args.U32(1)) kernel::WriteU32(args.U32(1), 0);
  if (args.U32(2)) kernel::WriteU32(args.U32(2), 0);
  return 0;
}

KERNEL_EXPORT(266, RtlCaptureStackBackTrace, Stdcall, 4) {
  // The fourth argument is the optional hash; the return value 0 says that no frames were
  // captured.
  if (args.U32(4)) kernel::WriteU32(args.U32(4), 0);
  return 0;
}

KERNEL_EXPORT(319, RtlWalkFrameChain, Stdcall, 3) { return 0; }

}  // namespace
