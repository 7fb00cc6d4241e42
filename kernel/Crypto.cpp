/*
 * Hashes data with SHA-1, builds HMAC on top of it and runs the RC4 stream cipher. A hash needs
 * Sha1Init, then Sha1Update calls, then Sha1Final; updates stage input until 64 bytes are ready
 * and hand whole blocks to Compress. Compress goes through one process-wide function pointer that
 * selects the portable or the SHA-instruction version, both working on the same five state words.
 * Rc4Init must succeed before Rc4Crypt, which carries its position in the state from call to call.
 */
#include "kernel/Crypto.h"

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <utility>

namespace kernel {
namespace {

// n must be 1 to 31, since n = 0 would shift by 32, which is undefined.
inline uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// memcpy permits an unaligned p. Bytes 01 02 03 04 become 0x01020304.
inline uint32_t LoadBe32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Portable compression of whole 64-byte blocks, fully unrolled with the five
// working words renamed per round instead of moved.
void CompressScalar(uint32_t state[5], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (; blocks; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    // The chaining value from before this block; it is added back after the 80 rounds.
    const uint32_t sa = a, sb = b, sc = c, sd = d, se = e;
// The message schedule lives in a ring of 16 words: word t needs t-3, t-8, t-14 and t-16, which
// modulo 16 are t+13, t+8, t+2 and t. W(16) mixes w[13], w[8], w[2] and w[0], then overwrites
// w[0]. Because it writes, each index must be expanded once and in ascending order.
#define W(i) (w[(i) & 15] = Rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// Bitwise choice: y where x has a 1, z where it has a 0.
#define F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define F2(x, y, z) ((x) ^ (y) ^ (z))
// Bitwise majority of the three inputs.
#define F3(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define R(v, w_, x, y, z, f, k, wi)                         \
  do {                                                      \
    z += Rol(v, 5) + f(w_, x, y) + (k) + (wi);              \
    w_ = Rol(w_, 30);                                       \
  } while (0)
// Each round moves the roles of the five variables on by one, so after five rounds every name is
// back in its starting role and the next group can begin with a again.
#define R5(f, k, i0, wexpr)                \
  R(a, b, c, d, e, f, k, wexpr(i0));       \
  R(e, a, b, c, d, f, k, wexpr(i0 + 1));   \
  R(d, e, a, b, c, f, k, wexpr(i0 + 2));   \
  R(c, d, e, a, b, f, k, wexpr(i0 + 3));   \
  R(b, c, d, e, a, f, k, wexpr(i0 + 4))
#define W0(i) w[i]
    R5(F1, 0x5A827999u, 0, W0);
    R5(F1, 0x5A827999u, 5, W0);
    R5(F1, 0x5A827999u, 10, W0);
    // Round 15 takes the last loaded word, while 16 to 19 need expanded ones under the same
    // function and constant, so this group of five is written out.
    R(a, b, c, d, e, F1, 0x5A827999u, w[15]);
    R(e, a, b, c, d, F1, 0x5A827999u, W(16));
    R(d, e, a, b, c, F1, 0x5A827999u, W(17));
    R(c, d, e, a, b, F1, 0x5A827999u, W(18));
    R(b, c, d, e, a, F1, 0x5A827999u, W(19));
    R5(F2, 0x6ED9EBA1u, 20, W); R5(F2, 0x6ED9EBA1u, 25, W);
    R5(F2, 0x6ED9EBA1u, 30, W); R5(F2, 0x6ED9EBA1u, 35, W);
    R5(F3, 0x8F1BBCDCu, 40, W); R5(F3, 0x8F1BBCDCu, 45, W);
    R5(F3, 0x8F1BBCDCu, 50, W); R5(F3, 0x8F1BBCDCu, 55, W);
    R5(F2, 0xCA62C1D6u, 60, W); R5(F2, 0xCA62C1D6u, 65, W);
    R5(F2, 0xCA62C1D6u, 70, W); R5(F2, 0xCA62C1D6u, 75, W);
#undef W0
#undef R5
#undef R
#undef F3
#undef F2
#undef F1
#undef W
    a += sa; b += sb; c += sc; d += sd; e += se;
  }
  state[0] = a; state[1] = b; state[2] = c; state[3] = d; state[4] = e;
}

// The same compression with the x86 SHA extensions; chosen at run time.
__attribute__((target("sha,sse4.1,ssse3"))) void CompressSha(uint32_t state[5], const uint8_t* data,
                                                              size_t blocks) {
  // Reverses all 16 bytes: each word becomes a host integer and the first message word lands in
  // the top lane, where the SHA instructions expect it.
  const __m128i mask = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E also belongs in the top lane; line it up with a, which the shuffle above moved there.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks; --blocks, data += 64) {
    const __m128i abcdSave = abcd, eSave = e0;
    __m128i msg[4];
    // The slots alternate: group g uses e[g & 1] and leaves the old abcd in the other, from which
    // the next group derives its E.
    __m128i e[2] = {e0, _mm_setzero_si128()};
    for (int i = 0; i < 4; ++i)
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
    // Group g runs rounds 4g..4g+3 on message words msg[g % 4]; the same step
    // finishes the words of group g+1 and prepares those of g+2 and g+3.
#define KESTREL_SHA1_GROUP(g)                                                      \
  do {                                                                             \
    __m128i& cur = msg[(g) & 3];                                                   \
    __m128i& ec = e[(g) & 1];                                                      \
    ec = (g) == 0 ? _mm_add_epi32(ec, cur) : _mm_sha1nexte_epu32(ec, cur);         \
    e[((g) + 1) & 1] = abcd;                                                       \
    if ((g) >= 3 && (g) + 1 <= 19) msg[((g) + 1) & 3] = _mm_sha1msg2_epu32(msg[((g) + 1) & 3], cur); \
    abcd = _mm_sha1rnds4_epu32(abcd, ec, (g) / 5);                                 \
    if ((g) >= 1 && (g) + 3 <= 19) msg[((g) + 3) & 3] = _mm_sha1msg1_epu32(msg[((g) + 3) & 3], cur); \
    if ((g) >= 2 && (g) + 2 <= 19) msg[((g) + 2) & 3] = _mm_xor_si128(msg[((g) + 2) & 3], cur);      \
  } while (0)
    // Group 0 adds its words plainly because e0 already is E; later groups get E from sha1nexte. g
    // / 5 selects the function and constant for each 20 rounds, and the upper limits on g stop the
    // schedule at word 79. The groups must run in order, as each finishes words the next one
    // reads.
    KESTREL_SHA1_GROUP(0);  KESTREL_SHA1_GROUP(1);  KESTREL_SHA1_GROUP(2);  KESTREL_SHA1_GROUP(3);
    KESTREL_SHA1_GROUP(4);  KESTREL_SHA1_GROUP(5);  KESTREL_SHA1_GROUP(6);  KESTREL_SHA1_GROUP(7);
    KESTREL_SHA1_GROUP(8);  KESTREL_SHA1_GROUP(9);  KESTREL_SHA1_GROUP(10); KESTREL_SHA1_GROUP(11);
    KESTREL_SHA1_GROUP(12); KESTREL_SHA1_GROUP(13); KESTREL_SHA1_GROUP(14); KESTREL_SHA1_GROUP(15);
    KESTREL_SHA1_GROUP(16); KESTREL_SHA1_GROUP(17); KESTREL_SHA1_GROUP(18); KESTREL_SHA1_GROUP(19);
#undef KESTREL_SHA1_GROUP
    // Group 19 left the abcd from before the last four rounds in e[0]; its rotated top word is the
    // final E, to which the saved E is added.
    e0 = _mm_sha1nexte_epu32(e[0], eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

using CompressFn = void (*)(uint32_t*, const uint8_t*, size_t);

// Read from CPUID directly: not every compiler's __builtin_cpu_supports knows "sha".
bool CpuHasSha() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0, sse41 = (ecx & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  // SSSE3 and SSE4.1 are required too, because CompressSha uses their byte shuffle and lane
  // extract.
  return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

std::atomic<CompressFn>& CompressSlot() {
  static std::atomic<CompressFn> slot{CpuHasSha() ? CompressSha : CompressScalar};
  return slot;
}

void Compress(uint32_t state[5], const uint8_t* data, size_t blocks) {
  CompressSlot().load(std::memory_order_relaxed)(state, data, blocks);
}

}  // namespace

bool Sha1HasShaExtensions() { return CpuHasSha(); }

void Sha1AllowShaExtensions(bool allow) {
  // The CPU is asked again even when allow is true, so the slot never points at instructions it
  // lacks.
  CompressSlot().store(allow && CpuHasSha() ? CompressSha : CompressScalar);
}

void Sha1Init(Sha1Context& context) {
  context.state[0] = 0x67452301u;
  context.state[1] = 0xEFCDAB89u;
  context.state[2] = 0x98BADCFEu;
  context.state[3] = 0x10325476u;
  context.state[4] = 0xC3D2E1F0u;
  context.unused = 0;
  context.count = 0;
  std::memset(context.block, 0, sizeof context.block);
}

void Sha1Update(Sha1Context& context, const void* data, uint64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Must be read before count advances, because it says where the pending bytes end.
  size_t fill = static_cast<size_t>(context.count % 64);
  context.count += length;
  if (fill) {
    const size_t take = length < 64 - fill ? static_cast<size_t>(length) : 64 - fill;
    std::memcpy(context.block + fill, p, take);
    p += take;
    length -= take;
    // The block is still short, so the bytes stay staged. With fill 60 and length 10, 4 bytes
    // complete the block and 6 go on below.
    if (fill + take < 64) return;
    Compress(context.state, context.block, 1);
  }
  // Whole blocks straight from the input: the same result as staging them.
  const uint64_t blocks = length / 64;
  if (blocks) {
    Compress(context.state, p, static_cast<size_t>(blocks));
    p += blocks * 64;
    length -= blocks * 64;
  }
  // No staged bytes remain here, so the tail of at most 63 bytes starts at offset 0.
  if (length) std::memcpy(context.block, p, static_cast<size_t>(length));
}

void Sha1Final(Sha1Context& context, uint8_t out[20]) {
  // Taken before padding, since Sha1Update adds the padding to count as well.
  const uint64_t bits = context.count * 8;
  uint8_t pad[72] = {0x80};
  const size_t fill = static_cast<size_t>(context.count % 64);
  // Pads to 56 modulo 64 so that the 8 length bytes end a block. A fill of 3 gives 53; a fill of
  // 56 gives 64 and spills into another block. The result is at least 1, so the 0x80 marker always
  // goes in.
  const size_t padLength = (fill < 56 ? 56 - fill : 120 - fill);
  Sha1Update(context, pad, padLength);
  uint8_t lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Sha1Update(context, lengthBytes, 8);
  for (int i = 0; i < 5; ++i) {
    out[4 * i + 0] = static_cast<uint8_t>(context.state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(context.state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(context.state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(context.state[i]);
  }
}

void Sha1(const void* data, size_t length, uint8_t out[20]) {
  Sha1Context context;
  Sha1Init(context);
  Sha1Update(context, data, length);
  Sha1Final(context, out);
}

std::string DigestHex(const uint8_t digest[20]) {
  static const char kHex[] = "0123456789abcdef";
  std::string text(40, '0');
  for (int i = 0; i < 20; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

std::string Sha1Hex(const void* data, size_t length) {
  uint8_t digest[20];
  Sha1(data, length, digest);
  return DigestHex(digest);
}

void HmacSha1(const void* key, size_t keyLength, const void* data1, size_t length1,
              const void* data2, size_t length2, uint8_t out[20]) {
  uint8_t block[64] = {};
  if (keyLength > 64) {
    // A long key is replaced by its 20-byte digest; the remaining 44 bytes stay zero, like the
    // tail of a short key.
    Sha1(key, keyLength, block);
  } else if (keyLength) {
    std::memcpy(block, key, keyLength);
  }
  uint8_t pad[64];
  Sha1Context context;
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  Sha1Init(context);
  Sha1Update(context, pad, 64);
  if (data1) Sha1Update(context, data1, length1);
  if (data2) Sha1Update(context, data2, length2);
  uint8_t inner[20];
  // The inner digest must be finished before the same context is started again for the outer pass.
  Sha1Final(context, inner);
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5C;
  Sha1Init(context);
  Sha1Update(context, pad, 64);
  Sha1Update(context, inner, 20);
  Sha1Final(context, out);
}

bool Rc4Init(Rc4State& state, const void* key, size_t keyLength) {
  if (!key || keyLength == 0) return false;
  const uint8_t* k = static_cast<const uint8_t*>(key);
  for (int n = 0; n < 256; ++n) state.permutation[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  size_t keyIndex = 0;
  for (int n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + state.permutation[n] + k[keyIndex]);
    // The key repeats until all 256 entries are mixed: a 5-byte key is back at byte 0 for n = 5.
    if (++keyIndex == keyLength) keyIndex = 0;
    std::swap(state.permutation[n], state.permutation[j]);
  }
  state.i = 0;
  state.j = 0;
  return true;
}

void Rc4Crypt(Rc4State& state, void* buffer, size_t length) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  uint8_t i = state.i, j = state.j;
  uint8_t* s = state.permutation;
  for (size_t n = 0; n < length; ++n) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + s[i]);
    const uint8_t t = s[i];
    s[i] = s[j];
    s[j] = t;
    // The index wraps modulo 256. XOR undoes itself, so the same call decrypts when started from
    // an equal state.
    p[n] ^= s[static_cast<uint8_t>(s[i] + s[j])];
  }
  // Storing the position lets a buffer processed in pieces give the same bytes as one call.
  state.i = i;
  state.j = j;
}

}  // namespace kernel
