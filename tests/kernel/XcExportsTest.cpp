/*
 * Runs the kernel's cryptography exports by ordinal on buffers in guest memory and compares the
 * results with known SHA-1, HMAC-SHA-1 and RC4 output. The tests write input with Put, go through
 * the harness's Call and read back with Bytes or Hex. Where popped is checked, it must be four
 * bytes per argument plus four for the return address, so three arguments give 16. Hash and RC4
 * state stays in guest memory between calls, so setup has to come before use.
 */
#include <gtest/gtest.h>

#include "kernel/Crypto.h"
#include "tests/kernel/RtlExportHarness.h"

namespace {

using kestrel_test::ExportTest;

class XcExportsTest : public ExportTest {
 protected:
  // Deliberately unaligned context and state buffers.
  static constexpr uint32_t kContext = kArea + 0x101, kDigest = kArea + 0x200, kData = kArea + 0x400;
  // Lower-case hex of n guest bytes (DigestHex takes exactly 20 bytes, so it
  // cannot serve the shorter RC4 rows).
  std::string Hex(uint32_t address, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // An unsigned c keeps the shift within 0 to 15; a negative signed char would index before the
    // table.
    for (unsigned char c : Bytes(address, n)) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  }
};

TEST_F(XcExportsTest, ShaOnGuestContexts) {
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  Put(kData, message.data(), message.size());
  // The message is 56 bytes long, so splits 0 and 56 make one of the two updates empty, and 55
  // leaves a single byte for the second.
  for (uint32_t split : {0u, 1u, 55u, 56u}) {
    EXPECT_EQ(Call(335, {kContext}).popped, 8u);
    EXPECT_EQ(Call(336, {kContext, kData, split}).popped, 16u);
    Call(336, {kContext, kData + split, static_cast<uint32_t>(message.size()) - split});
    EXPECT_EQ(Call(337, {kContext, kDigest}).popped, 12u);
    EXPECT_EQ(Hex(kDigest, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1") << split;
  }
  // Finished state: count and block as padded; init on the same buffer starts over.
  EXPECT_EQ(kernel::ReadU64(kContext + 24) % 64, 0u);
  Put(kData, "abc", 3);
  Call(335, {kContext});
  EXPECT_EQ(kernel::ReadU64(kContext + 24), 0u);
  Call(336, {kContext, kData, 3});
  Call(337, {kContext, kDigest});
  EXPECT_EQ(Hex(kDigest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // An input range past committed memory changes nothing.
  const std::string before = Bytes(kContext, 96);
  // Only the first 8 of these 64 bytes lie inside the area, so hashing just the readable part
  // would also fail the comparison.
  Call(336, {kContext, kArea + kAreaSize - 8, 64});
  EXPECT_EQ(Bytes(kContext, 96), before);
}

TEST_F(XcExportsTest, HmacOnGuestBuffers) {
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  Put(kData, key.data(), key.size());
  Put(kData + 0x40, data.data(), data.size());
  // Steps of 7 over 28 bytes include both ends, where one of the two data pieces is empty.
  for (uint32_t split = 0; split <= data.size(); split += 7) {
    const auto r = Call(340, {kData, 4, kData + 0x40, split, kData + 0x40 + split,
                              static_cast<uint32_t>(data.size()) - split, kDigest});
    EXPECT_EQ(r.popped, 32u);
    EXPECT_EQ(Hex(kDigest, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79") << split;
  }
  // A null first piece adds nothing to the hash, even with a length of 99.
  Call(340, {kData, 4, 0, 99, kData + 0x40, static_cast<uint32_t>(data.size()), kDigest});
  EXPECT_EQ(Hex(kDigest, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST_F(XcExportsTest, Rc4OnGuestStates) {
  const uint8_t key[5] = {1, 2, 3, 4, 5};
  Put(kData, key, 5);
  EXPECT_EQ(Call(338, {kContext, 5, kData}).popped, 16u);
  ASSERT_TRUE(kernel::FillGuest(kData + 0x100, 0, 32));
  EXPECT_EQ(Call(339, {kContext, 10, kData + 0x100}).popped, 16u);
  // The plaintext is all zero, so the output is the bare keystream. This call carries on at byte
  // 10, which works only if the first call stored its position in the state.
  Call(339, {kContext, 22, kData + 0x10A});
  EXPECT_EQ(Hex(kData + 0x100, 16), "b2396305f03dc027ccc3524a0a1118a8");
  EXPECT_EQ(Hex(kData + 0x110, 16), "6982944f18fc82d589c403a47a0d0919");
  // A zero-length key leaves the state as it was, and nothing faults.
  const std::string state = Bytes(kContext, 258);
  EXPECT_EQ(Call(338, {kContext, 0, kData}).eax, 0u);
  EXPECT_EQ(Bytes(kContext, 258), state);
}

TEST_F(XcExportsTest, BlockCipherAndKeyStubs) {
  Put(kData, "0123456789", 10);
  auto r = Call(349, {1, 10, kData, kData, 0, 1, kDigest});
  EXPECT_EQ(r.eax, 0u);
  EXPECT_EQ(r.popped, 32u);
  EXPECT_EQ(Bytes(kData, 10), "0123456789");
  // Source and target overlap by 6 bytes; a plain forward byte copy would give "0101010101".
  Call(349, {1, 8, kData + 2, kData, 0, 1, 0});  // overlapping move
  EXPECT_EQ(Bytes(kData, 10), "0101234567");
  Call(349, {1, 4, kData + 0x80, kData, 0, 0, 0});
  EXPECT_EQ(Bytes(kData + 0x80, 4), "0101");

  Put(kData, "KEYKEYKE", 8);
  r = Call(346, {kData, 8});
  EXPECT_EQ(r.popped, 12u);
  EXPECT_EQ(Bytes(kData, 8), "KEYKEYKE");
  ASSERT_TRUE(kernel::FillGuest(kData + 0x100, 0x5A, 16));
  EXPECT_EQ(Call(347, {1, kData + 0x100, kData}).popped, 16u);
  EXPECT_EQ(Bytes(kData + 0x100, 4), "ZZZZ");
  r = Call(345, {kData + 0x100, 0, 0, 0, 4});
  EXPECT_EQ(r.popped, 24u);
  EXPECT_EQ(Bytes(kData + 0x100, 4), "ZZZZ");
  r = Call(344, {0xFFFFFFFF, 0, 0});
  EXPECT_EQ(r.eax, 1u);
  EXPECT_EQ(r.popped, 16u);
}

}  // namespace
