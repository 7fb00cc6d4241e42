/*
 * Pads a copy of the whole input in memory, folds it in 64-byte blocks into five 32-bit words and
 * returns them as forty lower-case hex digits. The string overload hands its bytes, embedded NULs
 * included, to the same routine.
 */
#pragma once
// A small SHA-1 of the test kit, kept apart from the runtime's own so that a
// digest the runtime computes is checked against an independent one.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kit {

inline std::string Sha1Hex(const void* data, size_t size) {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::vector<uint8_t> m(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  const uint64_t bits = uint64_t(size) * 8;
  // One 0x80 byte, then zeros until 8 bytes are left in a block for the length: 3 bytes of input
  // pad to 56, while 56 bytes have no room and pad to 120, which adds a second block.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(uint8_t(bits >> (i * 8)));
  auto rol = [](uint32_t v, int s) { return (v << s) | (v >> (32 - s)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t(m[off + 4 * i]) << 24 | uint32_t(m[off + 4 * i + 1]) << 16 | uint32_t(m[off + 4 * i + 2]) << 8 |
             m[off + 4 * i + 3];
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999u;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1u;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDCu;
      else f = b ^ c ^ d, k = 0xCA62C1D6u;
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // The high nibble comes first and leading zeros are kept, so 0x0000000A prints as 0000000a.
  for (uint32_t v : h)
    for (int s = 28; s >= 0; s -= 4) out += hex[(v >> s) & 0xF];
  return out;
}

inline std::string Sha1Hex(const std::string& s) { return Sha1Hex(s.data(), s.size()); }

}  // namespace kit
