/*
 * Checks SHA-1, HMAC-SHA-1 and RC4 against published test vectors, then feeds the same input in
 * pieces, which must not change the result. SHA-1 has a portable and a CPU-instruction path,
 * chosen by a switch that outlives a single test, so tests that turn it off turn it on again. Some
 * tests also pin down the bytes of the SHA-1 context and the RC4 state, not just the output.
 */
#include "kernel/Crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Takes two digits per byte, so "4a656665" gives four bytes; a lone last digit is dropped.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes the high half of each byte first and in lower case, because the results are compared as
// text with the vectors.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) { s += kHex[p[i] >> 4]; s += kHex[p[i] & 15]; }
  return s;
}

// Every SHA-1 test runs on both compression paths (the SHA-instruction one
// only where the CPU has it).
class Sha1Paths : public testing::TestWithParam<bool> {
 protected:
  // A skip here keeps the test body from running, so a CPU without the instructions is not
  // reported as having passed on that path.
  void SetUp() override {
    if (GetParam() && !kernel::Sha1HasShaExtensions()) GTEST_SKIP() << "no SHA instructions";
    kernel::Sha1AllowShaExtensions(GetParam());
  }
  // Puts the faster path back in reach for the tests that follow.
  void TearDown() override { kernel::Sha1AllowShaExtensions(true); }
};

// The message is the input repeated this many times, which keeps the million-letter vector short.
struct Sha1Case { std::string input; size_t repeat; const char* digest; };

// The lengths reach different padding cases. With 56 bytes the marker and the 8-byte length no
// longer fit in the first block and force a second one; 640 bytes fill ten blocks exactly, so the
// padding gets a block to itself.
TEST_P(Sha1Paths, Fips180Vectors) {
  const Sha1Case cases[] = {
      {"", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {"0123456701234567012345670123456701234567012345670123456701234567", 10,
       "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
  };
  for (const Sha1Case& c : cases) {
    std::string message;
    for (size_t i = 0; i < c.repeat; ++i) message += c.input;
    EXPECT_EQ(kernel::Sha1Hex(message.data(), message.size()), c.digest) << c.input << " x" << c.repeat;
    // The million 'a' fed one byte at a time through the staging buffer.
    kernel::Sha1Context context;
    kernel::Sha1Init(context);
    for (char ch : message) kernel::Sha1Update(context, &ch, 1);
    uint8_t digest[20];
    kernel::Sha1Final(context, digest);
    EXPECT_EQ(kernel::DigestHex(digest), c.digest);
  }
}

// Cuts 300 bytes into three pieces at every first length, with second pieces that are empty, one
// byte, or just around the 64-byte block. This covers topping up a partly filled block as well as
// hashing whole blocks from the input. The fixed seed makes failures repeatable.
TEST_P(Sha1Paths, AnySplitGivesTheSameDigest) {
  std::vector<uint8_t> data(300);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  uint8_t whole[20];
  kernel::Sha1(data.data(), data.size(), whole);
  for (size_t first = 0; first <= data.size(); ++first) {
    for (size_t second : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
      // The last length is an unsigned difference and would wrap if the first two pieces ran past
      // the data.
      if (first + second > data.size()) continue;
      kernel::Sha1Context context;
      kernel::Sha1Init(context);
      kernel::Sha1Update(context, data.data(), first);
      kernel::Sha1Update(context, data.data() + first, second);
      kernel::Sha1Update(context, data.data() + first + second, data.size() - first - second);
      uint8_t digest[20];
      kernel::Sha1Final(context, digest);
      ASSERT_EQ(ToHex(digest, 20), ToHex(whole, 20)) << first << "+" << second;
    }
  }
}

// Runs each parameterised test twice, with readable names in place of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Compression, Sha1Paths, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "ShaInstructions" : "Portable"; });

TEST(Sha1, BothPathsAgreeOnRandomLengths) {
  if (!kernel::Sha1HasShaExtensions()) GTEST_SKIP() << "no SHA instructions";
  std::mt19937 rng(11);
  std::vector<uint8_t> data(5000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Steps of 97 give 52 lengths from 0 to 4947. As 97 is odd, no two of them leave the same
  // remainder modulo 64, so the tail length differs every time.
  for (size_t length = 0; length < data.size(); length += 97) {
    kernel::Sha1AllowShaExtensions(false);
    const std::string portable = kernel::Sha1Hex(data.data(), length);
    // Switched back before the assertion, so a failure that ends the test still leaves the
    // instructions allowed.
    kernel::Sha1AllowShaExtensions(true);
    ASSERT_EQ(kernel::Sha1Hex(data.data(), length), portable) << length;
  }
}

TEST(Sha1, ContextLayoutAndFinishedState) {
  kernel::Sha1Context context;
  // Filler that Init must overwrite; otherwise zeros already in memory could pass for cleared
  // fields.
  std::memset(&context, 0xEE, sizeof context);
  kernel::Sha1Init(context);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&context);
  // The five state words come first, in little-endian order: the first four bytes 01 23 45 67 are
  // the word 0x67452301. The remaining bytes up to 96 start as zero.
  EXPECT_EQ(ToHex(raw, 20), "0123456789abcdeffedcba9876543210f0e1d2c3");
  for (size_t i = 20; i < 96; ++i) ASSERT_EQ(raw[i], 0) << i;
  kernel::Sha1Update(context, "abc", 3);
  // The count is in bytes, and input short of a full block waits in the block until more arrives
  // or Final pads it.
  EXPECT_EQ(context.count, 3u);
  EXPECT_EQ(std::memcmp(context.block, "abc", 3), 0);
  uint8_t digest[20];
  kernel::Sha1Final(context, digest);
  // Finished: the padding went through the block, nothing is pending.
  EXPECT_EQ(context.count % 64, 0u);
  // The padding marker directly follows the three message bytes, and the last byte holds 3 * 8 =
  // 24 bits.
  EXPECT_EQ(context.block[3], 0x80);
  EXPECT_EQ(context.block[63], 24);  // bit count, big-endian
  // Init alone makes a finished context usable again, with nothing carried over from the first
  // message.
  kernel::Sha1Init(context);
  kernel::Sha1Update(context, "abc", 3);
  kernel::Sha1Final(context, digest);
  EXPECT_EQ(kernel::DigestHex(digest), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// Keys are given in hex because most are not printable; the data is taken as raw bytes.
struct HmacCase { std::string keyHex; std::string data; const char* mac; };

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// HmacSha1 takes its data in two pieces, so each vector runs whole and then at each split, with
// either piece empty at the ends. The last two keys are 80 bytes, longer than the 64-byte block,
// and so are hashed before use.
TEST(HmacSha1, Rfc2202VectorsAndSplits) {
  const HmacCase cases[] = {
      {std::string(40, '0').replace(0, 40, "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"4a656665", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", Repeat('\xdd', 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819", Repeat('\xcd', 50),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "Test With Truncation",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {std::string(160, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(160, 'a'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const HmacCase& c : cases) {
    const std::vector<uint8_t> key = FromHex(c.keyHex);
    uint8_t mac[20];
    kernel::HmacSha1(key.data(), key.size(), c.data.data(), c.data.size(), nullptr, 0, mac);
    EXPECT_EQ(ToHex(mac, 20), c.mac) << c.data;
    for (size_t split = 0; split <= c.data.size(); ++split) {
      kernel::HmacSha1(key.data(), key.size(), c.data.data(), split, c.data.data() + split,
                       c.data.size() - split, mac);
      ASSERT_EQ(ToHex(mac, 20), c.mac) << c.data << " split " << split;
    }
    // The null pointer decides, not the length of 5 beside it, which must not be read or counted.
    kernel::HmacSha1(key.data(), key.size(), nullptr, 5, c.data.data(), c.data.size(), mac);
    EXPECT_EQ(ToHex(mac, 20), c.mac) << "null first piece is skipped";
  }
}

// Each row gives 16 expected bytes at an offset into the keystream, so distant parts are checked
// without listing everything between.
struct Rc4Row { size_t offset; const char* keystream; };
struct Rc4Case { const char* keyHex; std::vector<Rc4Row> rows; };

TEST(Rc4, Rfc6229KeystreamAndHalves) {
  const Rc4Case cases[] = {
      {"0102030405",
       {{0, "b2396305f03dc027ccc3524a0a1118a8"}, {16, "6982944f18fc82d589c403a47a0d0919"},
        {240, "28cb1132c96ce286421dcaadb8b69eae"}, {256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {496, "42b7d0cdd918a8a33dd51781c81f4041"}, {512, "6459844432a7da923cfb3eb4980661f6"},
        {4080, "068326a2118416d21f9d04b2cd1ca050"}, {4096, "ff25b58995996707e51fbdf08b34d875"}}},
      {"0102030405060708090a0b0c0d0e0f10",
       {{0, "9ac7cc9a609d1ef7b2932899cde41b97"}, {16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {240, "065902e4b620f6cc36c8589f66432f2b"}, {256, "d39d566bc6bce3010768151549f3873f"},
        {4080, "ff38265c1642c1abe8d3c2fe5e572bf8"}, {4096, "a36a4c301ae8ac13610ccbc12256cacc"}}},
      {"0102030405060708", {{0, "97ab8a1bf0afb96132f2f67258da15a8"}}},
      {"01020304050607", {{0, "293f02d47f37c9b633f2af5285feb46b"}}},
  };
  for (const Rc4Case& c : cases) {
    const std::vector<uint8_t> key = FromHex(c.keyHex);
    kernel::Rc4State state;
    ASSERT_TRUE(kernel::Rc4Init(state, key.data(), key.size()));
    EXPECT_EQ(state.i, 0);
    EXPECT_EQ(state.j, 0);
    const kernel::Rc4State start = state;
    // RC4 combines its stream with the data by XOR, so encrypting zeros yields the bare keystream.
    // 4112 bytes reach just to the end of the row at 4096.
    std::vector<uint8_t> stream(4112, 0);
    kernel::Rc4Crypt(state, stream.data(), stream.size());
    for (const Rc4Row& row : c.rows) EXPECT_EQ(ToHex(stream.data() + row.offset, 16), row.keystream) << c.keyHex;
    // The cuts at 255 and 256 fall around the point where the 8-bit index wraps. Both the bytes
    // and the final state must match the unbroken run, so that later calls continue alike.
    for (size_t half : {size_t{0}, size_t{1}, size_t{255}, size_t{256}, size_t{2000}}) {
      kernel::Rc4State split = start;
      std::vector<uint8_t> pieces(4112, 0);
      kernel::Rc4Crypt(split, pieces.data(), half);
      kernel::Rc4Crypt(split, pieces.data() + half, pieces.size() - half);
      ASSERT_EQ(pieces, stream) << half;
      EXPECT_EQ(std::memcmp(&split, &state, sizeof state), 0);
    }
  }
  // The classic plaintext example round-trips.
  kernel::Rc4State state;
  ASSERT_TRUE(kernel::Rc4Init(state, "Key", 3));
  std::string text = "Plaintext";
  // Encrypts in place, so the string now holds the ciphertext.
  kernel::Rc4Crypt(state, text.data(), text.size());
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size()), "bbf316e8d940af0ad3");
}

// Refuses a zero length with a valid pointer and a null pointer with a length of 4. The pattern
// over the whole state shows that both are turned away before anything is written.
TEST(Rc4, ZeroLengthKeyFailsAndLeavesTheStateAlone) {
  kernel::Rc4State state;
  std::memset(&state, 0x5A, sizeof state);
  EXPECT_FALSE(kernel::Rc4Init(state, "k", 0));
  EXPECT_FALSE(kernel::Rc4Init(state, nullptr, 4));
  for (size_t i = 0; i < sizeof state; ++i) ASSERT_EQ(reinterpret_cast<uint8_t*>(&state)[i], 0x5A);
}

}  // namespace
