/*
 * Tests the exports that convert characters and that create, copy, convert, compare, append and
 * parse strings. Most work on counted strings: a header with length, maximum length and buffer
 * address, where both lengths are in bytes even for wide text. A typical step writes headers and
 * buffers, calls an export by ordinal, then checks eax, the buffer and the header, because a
 * refused call must leave the destination as it was. In these tests eax 0xC0000023 goes with a
 * destination that is too small, 0xC000000D with a length or base that is not accepted, and
 * 0xC0000017 with an exhausted pool.
 */
#include <gtest/gtest.h>

#include "kernel/GuestString.h"
#include "tests/kernel/RtlExportHarness.h"

namespace {

using kernel::GuestCountedString;
using kestrel_test::ExportTest;

class RtlStringsTest : public ExportTest {
 protected:
  // Header at h, buffer at b.
  void Header(uint32_t h, uint16_t length, uint16_t maximum, uint32_t b) {
    ASSERT_TRUE(kernel::WriteCountedStringHeader(h, {length, maximum, b}));
  }
  // A failed read is recorded but does not stop the test; the caller then gets whatever the header
  // object holds.
  GuestCountedString Read(uint32_t h) {
    GuestCountedString s;
    EXPECT_TRUE(kernel::ReadCountedStringHeader(h, s));
    return s;
  }
  void ExpectHeader(uint32_t h, uint16_t length, uint16_t maximum, uint32_t buffer) {
    GuestCountedString s = Read(h);
    EXPECT_EQ(s.length, length);
    EXPECT_EQ(s.maximumLength, maximum);
    EXPECT_EQ(s.buffer, buffer);
  }
  // Headers take 8 bytes, so the two do not overlap, and each buffer has 0x1000 bytes before the
  // next area starts.
  static constexpr uint32_t kDst = kArea, kSrc = kArea + 16;
  static constexpr uint32_t kDstBuf = kArea + 0x1000, kSrcBuf = kArea + 0x2000;
};

TEST_F(RtlStringsTest, Characters) {
  struct Row { uint32_t ordinal; uint32_t in; uint32_t out; };
  // Ordinals 296 and 316 look at the low byte only, so 0x1241 becomes 'a'; 275 and 313 use the low
  // 16 bits. Values outside the ASCII letters, such as 0xC9 and '[', come back unchanged.
  const Row rows[] = {
      {296, 'A', 'a'}, {296, 0x1241, 'a'}, {296, 0xC9, 0xC9}, {316, 'z', 'Z'}, {316, '[', '['},
      {275, 'Q', 'q'}, {275, 0xC9, 0xC9}, {275, 0x10041, 0x41 + 32}, {313, 'q', 'Q'}, {313, 0x0101, 0x0101},
  };
  for (const Row& row : rows) {
    auto r = Call(row.ordinal, {row.in});
    EXPECT_EQ(r.eax, row.out) << row.ordinal << " " << row.in;
    EXPECT_EQ(r.popped, 8u);
  }
}

TEST_F(RtlStringsTest, InitCreateAndFree) {
  PutText(kSrcBuf, "hello");
  // Nothing is copied: the header points at the source text, with length 5 and a maximum of 6 that
  // counts the NUL.
  EXPECT_EQ(Call(289, {kDst, kSrcBuf}).popped, 12u);
  ExpectHeader(kDst, 5, 6, kSrcBuf);
  Call(289, {kDst, 0});
  ExpectHeader(kDst, 0, 0, 0);
  PutWide(kSrcBuf, u"hello");
  Call(290, {kDst, kSrcBuf});
  // Five units are 10 bytes, and the terminator makes 12.
  ExpectHeader(kDst, 10, 12, kSrcBuf);
  Call(290, {kDst, 0});
  ExpectHeader(kDst, 0, 0, 0);
  // A text longer than a length field: capped so MaximumLength still fits.
  const uint32_t big = kArea + 0x4000;
  ASSERT_TRUE(kernel::CommitGuestPages(big, 0x30000));
  ASSERT_TRUE(kernel::FillGuest(big, 'x', 0x20000));
  Call(289, {kDst, big});
  ExpectHeader(kDst, 0xFFFE, 0xFFFF, big);
  // The wide caps are even, 0xFFFC and 0xFFFE, so that they hold whole units plus a two-byte
  // terminator.
  Call(290, {kDst, big});
  ExpectHeader(kDst, 0xFFFC, 0xFFFE, big);

  PutWide(kSrcBuf, u"Name");
  auto r = Call(274, {kDst, kSrcBuf});
  EXPECT_EQ(r.eax, 1u);
  EXPECT_EQ(r.popped, 12u);
  GuestCountedString s = Read(kDst);
  EXPECT_EQ(s.length, 8);
  EXPECT_EQ(s.maximumLength, 10);
  EXPECT_EQ(s.buffer & 0xF0000000u, 0xB0000000u);  // from the pool
  EXPECT_EQ(Units(s.buffer, 5), std::u16string(u"Name\0", 5));
  // The block needs 10 bytes, four units and a terminator, but its reported size is 16.
  EXPECT_EQ(kernel::QueryAllocationSize(s.buffer), 16u);
  EXPECT_EQ(Call(287, {kDst}).popped, 8u);
  ExpectHeader(kDst, 0, 0, 0);
  // Size 0 shows that the block went back to the pool, not just that the header was cleared.
  EXPECT_EQ(kernel::QueryAllocationSize(s.buffer), 0u);
  // Too long for a counted string: FALSE, destination untouched.
  Header(kDst, 1, 2, 3);
  EXPECT_EQ(Call(274, {kDst, big}).eax, 0u);
  ExpectHeader(kDst, 1, 2, 3);
  // RtlFreeAnsiString on a header with no buffer just clears it.
  Header(kDst, 4, 4, 0);
  Call(286, {kDst});
  ExpectHeader(kDst, 0, 0, 0);
}

TEST_F(RtlStringsTest, ByteCopies) {
  Put(kSrcBuf, "abcdef", 6);
  // The source has no NUL after it, so the copies must go by its length.
  Header(kSrc, 6, 6, kSrcBuf);
  struct Row { uint32_t ordinal; uint16_t maximum; std::string expected; uint16_t length; };
  const Row rows[] = {
      {272, 10, std::string("abcdef\0", 7), 6},
      {272, 6, "abcdef", 6},  // exact fit: no NUL
      {272, 3, "abc", 3},
      {317, 10, std::string("ABCDEF\0", 7), 6},
      {317, 4, "ABCD", 4},
  };
  for (const Row& row : rows) {
    // Refilled for each row so that leftovers from the previous row cannot hide a missing or extra
    // write.
    ASSERT_TRUE(kernel::FillGuest(kDstBuf, '#', 16));
    Header(kDst, 0, row.maximum, kDstBuf);
    EXPECT_EQ(Call(row.ordinal, {kDst, kSrc}).popped, 12u);
    // Reads one byte past the expected text; the '#' there shows that the export stopped in time.
    EXPECT_EQ(Bytes(kDstBuf, row.expected.size() + 1), row.expected + "#") << row.ordinal << " " << row.maximum;
    ExpectHeader(kDst, row.length, row.maximum, kDstBuf);
  }
  Header(kDst, 5, 10, kDstBuf);
  // A source of 0 only sets the length to 0; the maximum and the buffer stay.
  Call(272, {kDst, 0});
  ExpectHeader(kDst, 0, 10, kDstBuf);
}

TEST_F(RtlStringsTest, UnicodeCopiesAndCaseConversion) {
  PutWide(kSrcBuf, u"aBc\u00e9");
  Header(kSrc, 8, 10, kSrcBuf);
  struct Row { uint32_t ordinal; uint16_t maximum; uint32_t allocate; uint32_t status; std::u16string expected; uint16_t length; };
  // Ordinal 273 shortens the text to fit, so 5 bytes hold two whole units. Ordinal 314 refuses
  // instead: it needs 8 bytes and 7 are offered, so the '#' fill remains and reads as 0x2323 per
  // unit.
  const Row rows[] = {
      {273, 20, 0, 0, std::u16string(u"aBc\u00e9\0", 5), 8},
      {273, 9, 0, 0, u"aBc\u00e9", 8},  // no room for the terminator
      {273, 5, 0, 0, u"aB", 4},         // rounded down to even
      {314, 20, 0, 0, std::u16string(u"ABC\u00e9\0", 5), 8},
      {276, 8, 0, 0, u"abc\u00e9", 8},
      {314, 7, 0, 0xC0000023, u"\x2323\x2323\x2323\x2323", 0},  // untouched fill
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(kernel::FillGuest(kDstBuf, '#', 32));
    Header(kDst, 0, row.maximum, kDstBuf);
    std::initializer_list<uint32_t> a3 = {kDst, kSrc, row.allocate};
    // Ordinal 273 has no allocate argument, so it takes two words and pops 12 bytes where the
    // others pop 16.
    auto r = row.ordinal == 273 ? Call(273, {kDst, kSrc}) : Call(row.ordinal, a3);
    EXPECT_EQ(r.eax, row.status) << row.ordinal;
    EXPECT_EQ(r.popped, row.ordinal == 273 ? 12u : 16u);
    EXPECT_EQ(Units(kDstBuf, row.expected.size()), row.expected) << row.ordinal << " " << row.maximum;
    ExpectHeader(kDst, row.length, row.maximum, kDstBuf);
  }
  // With allocation: a pool block of Length + 2.
  Header(kDst, 0, 0, 0);
  // The destination's maximum of 0 does not matter here, because the allocated block supplies a
  // new buffer and maximum.
  EXPECT_EQ(Call(314, {kDst, kSrc, 1}).eax, 0u);
  GuestCountedString s = Read(kDst);
  EXPECT_EQ(s.length, 8);
  EXPECT_EQ(s.maximumLength, 10);
  EXPECT_EQ(Units(s.buffer, 5), std::u16string(u"ABC\u00e9\0", 5));
  // A source of 0 with allocation is an empty string.
  Header(kDst, 0, 0, 0);
  EXPECT_EQ(Call(276, {kDst, 0, 1}).eax, 0u);
  s = Read(kDst);
  EXPECT_EQ(s.length, 0);
  // The two bytes are room for the terminator alone.
  EXPECT_EQ(s.maximumLength, 2);
  // Length + 2 would not fit 16 bits.
  Header(kSrc, 0xFFFE, 0xFFFE, kArea + 0x4000);
  // The whole source is committed, so the refusal comes from its length and not from unreadable
  // memory.
  ASSERT_TRUE(kernel::CommitGuestPages(kArea + 0x4000, 0x10000));
  Header(kDst, 0, 0, 0);
  EXPECT_EQ(Call(314, {kDst, kSrc, 1}).eax, 0xC000000Du);
  ExpectHeader(kDst, 0, 0, 0);
}

TEST_F(RtlStringsTest, CharacterSetCopies) {
  // Each byte widens to the unit with the same value, so 0xE9 becomes U+00E9 and 5 bytes become
  // 10.
  Put(kSrcBuf, "h\xe9llo", 5);
  Header(kSrc, 5, 5, kSrcBuf);
  // ANSI -> UNICODE: exact, roomy, too small, allocated.
  Header(kDst, 0, 10, kDstBuf);
  // An exact fit is accepted and simply has no terminator; the call with 12 bytes below gets one.
  EXPECT_EQ(Call(260, {kDst, kSrc, 0}).eax, 0u);
  EXPECT_EQ(Units(kDstBuf, 5), u"h\u00e9llo");
  ExpectHeader(kDst, 10, 10, kDstBuf);
  Header(kDst, 0, 12, kDstBuf);
  Call(260, {kDst, kSrc, 0});
  EXPECT_EQ(Units(kDstBuf, 6), std::u16string(u"h\u00e9llo\0", 6));
  Header(kDst, 0, 9, kDstBuf);
  // One byte short: the call is refused outright and nothing is shortened, so the length stays 0.
  EXPECT_EQ(Call(260, {kDst, kSrc, 0}).eax, 0xC0000023u);
  ExpectHeader(kDst, 0, 9, kDstBuf);
  Header(kDst, 0, 0, 0);
  EXPECT_EQ(Call(260, {kDst, kSrc, 1}).eax, 0u);
  GuestCountedString s = Read(kDst);
  EXPECT_EQ(s.length, 10);
  EXPECT_EQ(s.maximumLength, 12);
  EXPECT_EQ(Units(s.buffer, 6), std::u16string(u"h\u00e9llo\0", 6));
  // A source of 0 with allocation is an empty string, in both directions.
  Header(kDst, 0, 0, 0);
  EXPECT_EQ(Call(260, {kDst, 0, 1}).eax, 0u);
  s = Read(kDst);
  EXPECT_EQ(s.length, 0);
  EXPECT_EQ(s.maximumLength, 2);
  Header(kDst, 0, 0, 0);
  EXPECT_EQ(Call(308, {kDst, 0, 1}).eax, 0u);
  s = Read(kDst);
  EXPECT_EQ(s.length, 0);
  // A narrow terminator needs one byte where the wide direction needed two.
  EXPECT_EQ(s.maximumLength, 1);
  // 2n + 2 would wrap the 16-bit field.
  ASSERT_TRUE(kernel::CommitGuestPages(kArea + 0x4000, 0x10000));
  // 2 * 32767 + 2 is 65536, one more than the field can hold.
  Header(kSrc, 32767, 32767, kArea + 0x4000);
  Header(kDst, 0, 0, 0);
  EXPECT_EQ(Call(260, {kDst, kSrc, 1}).eax, 0xC000000Du);
  ExpectHeader(kDst, 0, 0, 0);

  // UNICODE -> ANSI narrows with '?'.
  PutWide(kSrcBuf, u"\u00e9\u20acz");
  Header(kSrc, 6, 8, kSrcBuf);
  Header(kDst, 0, 8, kDstBuf);
  EXPECT_EQ(Call(308, {kDst, kSrc, 0}).eax, 0u);
  EXPECT_EQ(Bytes(kDstBuf, 4), std::string("\xe9?z\0", 4));
  // Three units become three bytes, and the maximum of 8 leaves room for the NUL.
  ExpectHeader(kDst, 3, 8, kDstBuf);
  Header(kDst, 0, 2, kDstBuf);
  EXPECT_EQ(Call(308, {kDst, kSrc, 0}).eax, 0xC0000023u);
  Header(kDst, 0, 0, 0);
  EXPECT_EQ(Call(308, {kDst, kSrc, 1}).eax, 0u);
  s = Read(kDst);
  EXPECT_EQ(s.maximumLength, 4);
  EXPECT_EQ(Bytes(s.buffer, 4), std::string("\xe9?z\0", 4));
}

TEST_F(RtlStringsTest, CountedConversionsAndSizes) {
  Put(kSrcBuf, "abc\xff", 4);
  const uint32_t count = kArea + 0x800;
  // The arguments are destination, its size in bytes, where to store the byte count, source and
  // source size. Five bytes hold two whole units, so the stored count is 4.
  auto r = Call(299, {kDstBuf, 5, count, kSrcBuf, 4});  // room for 2 units
  EXPECT_EQ(r.popped, 24u);
  EXPECT_EQ(Units(kDstBuf, 2), u"ab");
  EXPECT_EQ(kernel::ReadU32(count), 4u);
  // The count address may be 0; the conversion still takes place.
  Call(299, {kDstBuf, 100, 0, kSrcBuf, 4});
  EXPECT_EQ(Units(kDstBuf, 4), u"abc\u00ff");

  PutWide(kSrcBuf, u"a\u00e9\u20acb");
  Call(310, {kDstBuf, 100, count, kSrcBuf, 8});
  EXPECT_EQ(Bytes(kDstBuf, 4), "a\xe9?b");
  EXPECT_EQ(kernel::ReadU32(count), 4u);
  Call(310, {kDstBuf, 2, count, kSrcBuf, 8});
  // The count is what was written, 2, not the 4 bytes that the full text would need.
  EXPECT_EQ(kernel::ReadU32(count), 2u);
  Call(315, {kDstBuf, 100, count, kSrcBuf, 8});
  // Upcasing changes ASCII letters only, so 0xE9 stays as it is.
  EXPECT_EQ(Bytes(kDstBuf, 4), "A\xe9?B");

  EXPECT_EQ(Call(300, {count, kSrcBuf, 7}).popped, 16u);
  // 7 bytes widen to 14 with no terminator counted. In the other direction, 7 bytes contain three
  // whole units and give 3.
  EXPECT_EQ(kernel::ReadU32(count), 14u);
  Call(311, {count, kSrcBuf, 7});
  EXPECT_EQ(kernel::ReadU32(count), 3u);
}

TEST_F(RtlStringsTest, ComparisonsAndEquality) {
  // The headers below share this buffer and none of the texts ends in a NUL, so the comparisons
  // must rely on the lengths.
  Put(kSrcBuf, "abcABDab", 8);
  Header(kArea, 3, 3, kSrcBuf);          // abc
  Header(kArea + 8, 3, 3, kSrcBuf + 3);  // ABD
  Header(kArea + 16, 2, 2, kSrcBuf + 6); // ab
  Header(kArea + 24, 3, 3, kSrcBuf + 3); // ABD again
  // Ignoring case, the first difference is 'C' against 'D', which gives -1.
  EXPECT_EQ(static_cast<int32_t>(Call(270, {kArea, kArea + 8, 1}).eax), -1);
  // "ab" is a prefix of "abc", so the lengths decide: 2 - 3 is -1.
  EXPECT_EQ(static_cast<int32_t>(Call(270, {kArea + 16, kArea, 0}).eax), -1);
  EXPECT_EQ(Call(279, {kArea + 8, kArea + 24, 0}).eax, 1u);
  EXPECT_EQ(Call(279, {kArea, kArea + 8, 1}).eax, 0u);
  PutWide(kDstBuf, u"abcABC");
  Header(kArea + 32, 6, 6, kDstBuf);
  Header(kArea + 40, 6, 6, kDstBuf + 6);
  // With case respected the result is the difference of the first unequal units, 97 - 65 = 32.
  EXPECT_EQ(static_cast<int32_t>(Call(271, {kArea + 32, kArea + 40, 0}).eax), 'a' - 'A');
  EXPECT_EQ(Call(280, {kArea + 32, kArea + 40, 1}).eax, 1u);
  EXPECT_EQ(Call(280, {kArea + 32, kArea + 40, 0x100}).eax, 0u);  // only the low byte counts
}

TEST_F(RtlStringsTest, Appends) {
  Put(kDstBuf, "ab######", 8);
  Put(kSrcBuf, "cde", 3);
  Header(kSrc, 3, 3, kSrcBuf);
  // 2 + 3 fills the maximum of 5 exactly, which is allowed because a terminator is not required.
  Header(kDst, 2, 5, kDstBuf);
  EXPECT_EQ(Call(261, {kDst, kSrc}).eax, 0u);
  EXPECT_EQ(Bytes(kDstBuf, 6), "abcde#");  // no terminator
  ExpectHeader(kDst, 5, 5, kDstBuf);
  // The string is now full, so a second append is refused and the header keeps its length.
  EXPECT_EQ(Call(261, {kDst, kSrc}).eax, 0xC0000023u);
  ExpectHeader(kDst, 5, 5, kDstBuf);
  // Lengths near the 16-bit limit do not wrap the check.
  Header(kDst, 0xFFF0, 0xFFFF, kDstBuf);
  Header(kSrc, 0x20, 0x20, kSrcBuf);
  // 0xFFF0 + 0x20 is 0x10010; kept in 16 bits it would be 0x10 and seem to fit.
  EXPECT_EQ(Call(262, {kDst, kSrc}).eax, 0xC0000023u);
  ExpectHeader(kDst, 0xFFF0, 0xFFFF, kDstBuf);

  PutWide(kDstBuf, u"ab####");
  PutWide(kSrcBuf, u"cd");
  Header(kDst, 4, 8, kDstBuf);  // exact room for "cd", none for a terminator
  // The source here is the address of a NUL-terminated wide text, not of a header.
  EXPECT_EQ(Call(263, {kDst, kSrcBuf}).eax, 0u);
  EXPECT_EQ(Units(kDstBuf, 5), u"abcd#");
  ExpectHeader(kDst, 8, 8, kDstBuf);
  Header(kDst, 4, 10, kDstBuf);
  Call(263, {kDst, kSrcBuf});
  // With two spare bytes the terminator is written, though the length does not count it.
  EXPECT_EQ(Units(kDstBuf, 5), std::u16string(u"abcd\0", 5));
  Header(kDst, 4, 6, kDstBuf);
  EXPECT_EQ(Call(263, {kDst, kSrcBuf}).eax, 0xC0000023u);
  // A source of 0 succeeds and changes nothing, even though the call before it was refused.
  EXPECT_EQ(Call(263, {kDst, 0}).eax, 0u);
  ExpectHeader(kDst, 4, 6, kDstBuf);
}

TEST_F(RtlStringsTest, TextToIntegerExports) {
  const uint32_t value = kArea + 0x800;
  PutText(kSrcBuf, "  -0x1F");
  kernel::WriteU32(value, 0xAAAAAAAA);
  // Base 0 takes the base from the text: the leading spaces are skipped, and "-0x1F" is read as
  // hexadecimal -31.
  auto r = Call(267, {kSrcBuf, 0, value});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 16u);
  EXPECT_EQ(static_cast<int32_t>(kernel::ReadU32(value)), -31);
  // An explicit base 16 does not accept the "0x" prefix: the digit 0 is read and parsing ends at
  // the 'x'.
  Call(267, {kSrcBuf, 16, value});
  EXPECT_EQ(kernel::ReadU32(value), 0u);
  kernel::WriteU32(value, 0xAAAAAAAA);
  // Base 3 is refused, and the filler shows that no value was stored.
  EXPECT_EQ(Call(267, {kSrcBuf, 3, value}).eax, 0xC000000Du);
  EXPECT_EQ(kernel::ReadU32(value), 0xAAAAAAAAu);
  PutWide(kDstBuf, u"0x7fjunk");
  Header(kSrc, 8, 8, kDstBuf);  // only "0x7f" is counted
  EXPECT_EQ(Call(309, {kSrc, 0, value}).eax, 0u);
  EXPECT_EQ(kernel::ReadU32(value), 0x7Fu);
}

TEST_F(RtlStringsTest, IntegerToTextExports) {
  Put(kDstBuf, "####", 4);
  auto r = Call(292, {255, 16, 2, kDstBuf});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 20u);
  // Two digits fill the two bytes exactly, so no NUL follows and the next '#' survives.
  EXPECT_EQ(Bytes(kDstBuf, 3), "FF#");
  Put(kDstBuf, "####", 4);
  // One byte is too few for "FF"; this export reports that as 0x80000005 and writes no partial
  // text.
  EXPECT_EQ(Call(292, {255, 16, 1, kDstBuf}).eax, 0x80000005u);
  EXPECT_EQ(Bytes(kDstBuf, 3), "###");
  // Base 0 means decimal, and the spare room receives a NUL.
  Call(292, {1234, 0, 8, kDstBuf});
  EXPECT_EQ(Bytes(kDstBuf, 5), std::string("1234\0", 5));
  // Base 36 is refused too, although the C library conversion functions accept it.
  for (uint32_t base : {1u, 17u, 36u, 0x80000000u}) {
    Put(kDstBuf, "####", 4);
    EXPECT_EQ(Call(292, {1234, base, 8, kDstBuf}).eax, 0xC000000Du) << base;
    EXPECT_EQ(Bytes(kDstBuf, 4), "####");
  }

  Header(kDst, 0, 8, kDstBuf);
  // This variant writes wide text through a counted string: four digits take 8 bytes, which
  // exactly fits.
  r = Call(293, {1234, 0, kDst});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 16u);
  EXPECT_EQ(Units(kDstBuf, 4), u"1234");
  ExpectHeader(kDst, 8, 8, kDstBuf);
  Header(kDst, 0, 6, kDstBuf);
  // Only three units fit into 6 bytes, so the number is refused and not shortened.
  EXPECT_EQ(Call(293, {1234, 0, kDst}).eax, 0xC0000023u);
  ExpectHeader(kDst, 0, 6, kDstBuf);
  Header(kDst, 0, 10, kDstBuf);
  Call(293, {0xFF, 2, kDst});
  EXPECT_EQ(Call(293, {5, 1, kDst}).eax, 0xC000000Du);
  Header(kDst, 0, 20, kDstBuf);
  Call(293, {5, 2, kDst});
  EXPECT_EQ(Units(kDstBuf, 4), std::u16string(u"101\0", 4));
}

TEST_F(RtlStringsTest, StatusMappingExport) {
  EXPECT_EQ(Call(301, {0xC0000034}).eax, 2u);
  EXPECT_EQ(Call(301, {0x40000001}).eax, 317u);
  EXPECT_EQ(Call(301, {1}).popped, 8u);
}

TEST_F(RtlStringsTest, PoolExhaustionFailsCleanly) {
  // Take the whole pool in large blocks, then ask for more.
  while (kernel::AllocateSystemMemory(0x1000000, 16)) {}
  while (kernel::AllocateSystemMemory(0x1000, 16)) {}
  while (kernel::AllocateSystemMemory(16, 16)) {}
  PutWide(kSrcBuf, u"abc");
  Header(kSrc, 6, 8, kSrcBuf);
  Header(kDst, 1, 2, 3);
  // For this ordinal 0 means failure, while for the three below 0 would mean success.
  EXPECT_EQ(Call(274, {kDst, kSrcBuf}).eax, 0u);
  EXPECT_EQ(Call(314, {kDst, kSrc, 1}).eax, 0xC0000017u);
  EXPECT_EQ(Call(260, {kDst, kSrc, 1}).eax, 0xC0000017u);
  EXPECT_EQ(Call(308, {kDst, kSrc, 1}).eax, 0xC0000017u);
  // One check covers all four calls: none of them may touch the header before its allocation has
  // succeeded.
  ExpectHeader(kDst, 1, 2, 3);
}

}  // namespace
