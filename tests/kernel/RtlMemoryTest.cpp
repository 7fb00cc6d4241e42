/*
 * Exercises the exports that fill, move, compare and byte-swap memory, those that do 64-bit
 * arithmetic, and a few stubs that only store zeros. Each step puts known bytes into the scratch
 * area, calls an export by ordinal and checks registers, stack use and memory. Some steps build on
 * the bytes left by the one before.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/GuestString.h"
#include "tests/kernel/RtlExportHarness.h"

namespace {

using kestrel_test::ExportTest;

class RtlMemoryTest : public ExportTest {};

TEST_F(RtlMemoryTest, FillZeroMoveAndCompare) {
  const uint32_t a = kArea;
  Put(a, "0123456789ABCDEF", 16);
  EXPECT_EQ(Call(284, {a, 4, 0x1241}).popped, 16u);  // low byte 'A'
  EXPECT_EQ(Bytes(a, 6), "AAAA45");
  EXPECT_EQ(Call(320, {a + 1, 2}).popped, 12u);
  // The explicit length keeps the embedded NULs; the 'A' on each side shows that only two bytes
  // were cleared.
  EXPECT_EQ(Bytes(a, 4), std::string("A\0\0A", 4));
  // Fill-ulong with Length 7: one dword, bytes 4-6 left alone.
  Put(a, "0123456789", 10);
  EXPECT_EQ(Call(285, {a, 7, 0x64636261}).popped, 16u);
  EXPECT_EQ(Bytes(a, 8), "abcd4567");
  // Overlap-safe move both ways.
  Put(a, "abcdefgh", 8);
  // The destination overlaps the source from above. A plain forward byte copy would reread its own
  // output and give "abababab".
  EXPECT_EQ(Call(298, {a + 2, a, 6}).popped, 16u);
  EXPECT_EQ(Bytes(a, 8), "ababcdef");
  Put(a, "abcdefgh", 8);
  Call(298, {a, a + 2, 6});
  EXPECT_EQ(Bytes(a, 8), "cdefghgh");

  Put(a, "0123456789", 10);
  Put(a + 16, "0123456789", 10);
  // The result is the number of equal leading bytes: 10 for a full match, 7 once byte 7 differs.
  EXPECT_EQ(Call(268, {a, a + 16, 10}).eax, 10u);
  Put(a + 16 + 7, "x", 1);
  EXPECT_EQ(Call(268, {a, a + 16, 10}).eax, 7u);
  EXPECT_EQ(Call(268, {a, a + 16, 0}).eax, 0u);

  const uint32_t words[3] = {0x11223344, 0x11223344, 5};
  Put(a, words, 12);
  // The result counts matching bytes in whole dwords: two match before the 5, giving 8. A length
  // of 3 holds no whole dword and 7 holds one.
  EXPECT_EQ(Call(269, {a, 12, 0x11223344}).eax, 8u);
  EXPECT_EQ(Call(269, {a, 3, 0x11223344}).eax, 0u);
  EXPECT_EQ(Call(269, {a, 7, 0x11223344}).eax, 4u);
  EXPECT_EQ(Call(269, {a, 8, 0x11223344}).eax, 8u);
}

TEST_F(RtlMemoryTest, BadRangesChangeNothingAndNeverFault) {
  // These are the last committed bytes, so an export that wrote up to the end before giving up
  // would damage them.
  Put(kArea + kAreaSize - 4, "keep", 4);
  // Runs past the committed area, past 4 GB, or starts at 0.
  Call(320, {kArea + kAreaSize - 4, 8});
  Call(284, {0xFFFFFFF0, 0x100, 0x55});
  Call(298, {kArea + kAreaSize - 4, 0, 16});
  Call(298, {0xFFFFFFFC, kArea, 16});
  Call(285, {kArea + kAreaSize - 4, 0xFFFFFFFF, 1});
  EXPECT_EQ(Bytes(kArea + kAreaSize - 4, 4), "keep");
  EXPECT_EQ(Call(268, {kArea, 0xFFFFFF00, 0x200}).eax, 0u);
  EXPECT_EQ(Call(269, {0xFFFFFFFC, 16, 0}).eax, 0u);
}

TEST_F(RtlMemoryTest, ByteSwapsAndLargeIntegers) {
  auto r = Call(307, {}, 0x11223344);
  EXPECT_EQ(r.eax, 0x44332211u);
  EXPECT_EQ(r.popped, 4u);
  // Only the low 16 bits are swapped, and the upper half of the result is zero.
  EXPECT_EQ(Call(318, {}, 0xAABB1234).eax, 0x3412u);

  struct Mul { int64_t a; int32_t b; int64_t product; };
  // The INT64_MAX row wraps modulo 2^64, which gives -2; the 2^40 row needs more than 32 bits of
  // product.
  for (const Mul& m : {Mul{-3, 5, -15}, Mul{1ll << 40, -2, -(1ll << 41)}, Mul{INT64_MAX, 2, -2}, Mul{7, 0, 0}}) {
    const uint64_t u = static_cast<uint64_t>(m.a);
    // A 64-bit argument is passed as low word then high word, and the result comes back in
    // edx:eax.
    r = Call(281, {static_cast<uint32_t>(u), static_cast<uint32_t>(u >> 32), static_cast<uint32_t>(m.b)});
    EXPECT_EQ((uint64_t{r.edx} << 32) | r.eax, static_cast<uint64_t>(m.product)) << m.a << "*" << m.b;
    EXPECT_EQ(r.popped, 16u);
  }

  const uint32_t rem = kArea + 0x100;
  kernel::WriteU32(rem, 0xAAAAAAAA);
  // 4294967301 / 7 is 613566757 with remainder 2. The quotient still fits 32 bits, so edx must be
  // 0.
  r = Call(282, {0x00000005, 0x00000001, 7, rem});  // 0x100000005 / 7
  EXPECT_EQ((uint64_t{r.edx} << 32) | r.eax, 0x100000005ull / 7);
  EXPECT_EQ(kernel::ReadU32(rem), static_cast<uint32_t>(0x100000005ull % 7));
  EXPECT_EQ(r.popped, 20u);
  r = Call(282, {100, 0, 0, rem});  // by zero: 0 and 0, no fault
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.edx, 0u);
  EXPECT_EQ(kernel::ReadU32(rem), 0u);
  r = Call(282, {100, 0, 7, 0});  // no remainder pointer
  EXPECT_EQ(r.eax, 14u);

  // Magic divide: 10000000 / 10000 with the 2^64/10000-based magic and shift.
  const uint64_t magic = 0xD1B71758E219652Cull;  // ceil(2^77 / 10000)
  struct Magic { int64_t dividend; int64_t quotient; };
  for (const Magic& m : {Magic{10000000, 1000}, Magic{-10000000, -1000}, Magic{9999, 0}, Magic{0, 0}}) {
    const uint64_t d = static_cast<uint64_t>(m.dividend);
    r = Call(283, {static_cast<uint32_t>(d), static_cast<uint32_t>(d >> 32), static_cast<uint32_t>(magic),
                   static_cast<uint32_t>(magic >> 32), 0x10D});  // shift: low byte 13
    EXPECT_EQ(static_cast<int64_t>((uint64_t{r.edx} << 32) | r.eax), m.quotient) << m.dividend;
    EXPECT_EQ(r.popped, 24u);
  }
}

TEST_F(RtlMemoryTest, StackWalkStubs) {
  // Non-zero values first, so the zeros read afterwards prove that the export stored them.
  kernel::WriteU32(kArea, 0x1234);
  kernel::WriteU32(kArea + 4, 0x5678);
  EXPECT_EQ(Call(288, {kArea, kArea + 4}).popped, 12u);
  EXPECT_EQ(kernel::ReadU32(kArea), 0u);
  EXPECT_EQ(kernel::ReadU32(kArea + 4), 0u);
  kernel::WriteU32(kArea, 0x1234);
  auto r = Call(266, {0, 8, kArea + 16, kArea});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 20u);
  EXPECT_EQ(kernel::ReadU32(kArea), 0u);
  r = Call(319, {kArea, 4, 0});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 16u);
}

}  // namespace
