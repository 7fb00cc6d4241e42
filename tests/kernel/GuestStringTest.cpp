/*
 * Guest memory is filled with known bytes and the string helpers are checked on what they read
 * back or how they order two strings. The fixture commits two pages at kArea; tests place raw text
 * in them with Put and, where needed, a counted-string header pointing at it with Header.
 * Everything beyond those pages serves as unreadable memory, so offsets near 0x2000 matter.
 */
#include "kernel/GuestString.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kernel/GuestMemory.h"
#include "tests/kernel/GuestFixture.h"

namespace {

class GuestStringTest : public kestrel_test::GuestSpaceTest {
 protected:
  static constexpr uint32_t kArea = 0x00200000;
  void SetUp() override {
    GuestSpaceTest::SetUp();
    ASSERT_TRUE(kernel::CommitGuestPages(kArea, 0x2000));
  }
  void Put(uint32_t address, const void* bytes, size_t n) { ASSERT_TRUE(kernel::WriteGuest(address, bytes, n)); }
  void Header(uint32_t address, uint16_t length, uint16_t maximum, uint32_t buffer) {
    ASSERT_TRUE(kernel::WriteCountedStringHeader(address, {length, maximum, buffer}));
  }
};

TEST_F(GuestStringTest, CStringStopsAtNulLimitOrUnreadableMemory) {
  Put(kArea, "hello\0world", 12);
  EXPECT_EQ(kernel::ReadGuestCString(kArea, 100), "hello");
  EXPECT_EQ(kernel::ReadGuestCString(kArea, 3), "hel");
  EXPECT_EQ(kernel::ReadGuestCString(kArea, 0), "");
  EXPECT_EQ(kernel::ReadGuestCString(0, 100), "");
  // Text running into the uncommitted page after the area ends there.
  const uint32_t tail = kArea + 0x2000 - 4;
  // Exactly four bytes are written with no terminator, filling 0x00201FFC to 0x00201FFF, so only
  // the end of committed memory can stop the read.
  Put(tail, "abcd", 4);
  EXPECT_EQ(kernel::ReadGuestCString(tail, 4096), "abcd");
  // Text across a committed page boundary is read whole.
  Put(kArea + 0x1000 - 3, "xyz12", 6);
  EXPECT_EQ(kernel::ReadGuestCString(kArea + 0x1000 - 3, 4096), "xyz12");
  // Address plus limit would wrap past 32 bits here; the result must be empty, not text from low
  // addresses.
  EXPECT_EQ(kernel::ReadGuestCString(0xFFFFFFFE, 4096), "");
  EXPECT_EQ(kernel::ReadGuestCString(0x00500000, 4096), "");  // uncommitted
}

TEST_F(GuestStringTest, CountedStringsKeepEmbeddedNulsAndRefuseBadBuffers) {
  Put(kArea + 0x100, "a\0b\0c", 5);
  Header(kArea, 5, 8, kArea + 0x100);
  EXPECT_EQ(kernel::ReadGuestAnsiString(kArea), std::string("a\0b\0c", 5));
  // Zero length with a null buffer is a valid empty string, which is why the Try variant succeeds
  // on this header below.
  Header(kArea + 8, 0, 0, 0);
  EXPECT_EQ(kernel::ReadGuestAnsiString(kArea + 8), "");
  EXPECT_EQ(kernel::ReadGuestAnsiString(0), "");
  // A Length that runs past committed memory reads as missing, and says so.
  Header(kArea + 16, 0xFFFF, 0xFFFF, kArea + 0x1F00);
  // Preloading the output shows that a failed read clears it instead of leaving the old text.
  std::string text = "stale";
  EXPECT_FALSE(kernel::TryReadGuestAnsiString(kArea + 16, text));
  EXPECT_EQ(text, "");
  EXPECT_TRUE(kernel::TryReadGuestAnsiString(kArea + 8, text));

  const char16_t wide[] = u"Ab\u20ac";
  Put(kArea + 0x200, wide, 6);
  Header(kArea + 24, 5, 6, kArea + 0x200);  // odd byte length: whole units only
  EXPECT_EQ(kernel::ReadGuestUnicodeString(kArea + 24), u"Ab");
  EXPECT_EQ(kernel::ReadGuestWideCString(kArea + 0x200, 10), u"Ab\u20ac");
  // U+00E9 fits in one byte and is kept; U+20AC does not and becomes a question mark.
  EXPECT_EQ(kernel::NarrowToLatin1(u"Ab\u00e9\u20ac"), "Ab\xe9?");
}

TEST_F(GuestStringTest, GuestComparisons) {
  Put(kArea + 0x100, "abcABD", 6);
  Header(kArea, 3, 3, kArea + 0x100);
  Header(kArea + 8, 3, 3, kArea + 0x103);
  Header(kArea + 16, 2, 2, kArea + 0x100);
  // With case ignored, "abc" and "ABD" first differ at the third character, giving -1. In the next
  // line "ab" is a prefix of "abc", so the shorter string sorts first.
  EXPECT_EQ(kernel::CompareGuestStrings(kArea, kArea + 8, true), -1);
  EXPECT_EQ(kernel::CompareGuestStrings(kArea + 16, kArea, false), -1);
  EXPECT_EQ(kernel::CompareGuestStrings(kArea, kArea, false), 0);
  const char16_t wide[] = u"abcABD";
  Put(kArea + 0x200, wide, 12);
  Header(kArea + 24, 6, 6, kArea + 0x200);
  Header(kArea + 32, 6, 6, kArea + 0x206);
  Header(kArea + 40, 0, 0, 0);
  EXPECT_EQ(kernel::CompareGuestUnicodeStrings(kArea + 24, kArea + 32, true), -1);
  // Case counts here, so the result is the difference of the first units, 0x61 - 0x41 = 32.
  EXPECT_EQ(kernel::CompareGuestUnicodeStrings(kArea + 24, kArea + 32, false), 'a' - 'A');
  // With no units in common the result is the length difference in units, not bytes: 0 - 6 / 2 =
  // -3.
  EXPECT_EQ(kernel::CompareGuestUnicodeStrings(kArea + 40, kArea + 24, false), -3);
}

}  // namespace
