#pragma once
// SHA-1 (FIPS 180-1), HMAC-SHA1 (RFC 2104, 64-byte block) and RC4. Host code
// uses them directly (release check, build key); the Xc exports run them on
// states kept in the title's own buffers. No global state: every context
// belongs to its caller, so all functions are safe on any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kernel {

// Exactly the 96-byte layout the title sees in guest memory.
struct Sha1Context {
  uint32_t state[5];   // chaining words
  uint32_t unused;     // 0 after initialisation
  uint64_t count;      // bytes hashed so far
  uint8_t block[64];   // pending partial block, fill level count % 64
};
static_assert(sizeof(Sha1Context) == 96);
static_assert(offsetof(Sha1Context, count) == 24);
static_assert(offsetof(Sha1Context, block) == 32);

// Exactly the 258-byte layout the title sees in guest memory.
struct Rc4State {
  uint8_t permutation[256];
  uint8_t i;
  uint8_t j;
};
static_assert(sizeof(Rc4State) == 258);

void Sha1Init(Sha1Context& context);
void Sha1Update(Sha1Context& context, const void* data, uint64_t length);
// Pads and writes the digest; the context is left finished and must be
// initialised again before reuse.
void Sha1Final(Sha1Context& context, uint8_t out[20]);

// One-shot digest, and its 40-digit lower-case hex text.
void Sha1(const void* data, size_t length, uint8_t out[20]);
std::string Sha1Hex(const void* data, size_t length);
std::string DigestHex(const uint8_t digest[20]);

// The compression uses the CPU's SHA instructions when present. Test seam:
// allow=false forces the portable code (same digests) for the whole process.
bool Sha1HasShaExtensions();
void Sha1AllowShaExtensions(bool allow);

// HMAC-SHA1 over data1 followed by data2; a null piece is skipped.
void HmacSha1(const void* key, size_t keyLength, const void* data1, size_t length1,
              const void* data2, size_t length2, uint8_t out[20]);

// Standard key schedule, then i = j = 0. A zero-length key has no byte to mix
// in: the call fails and leaves the state untouched.
bool Rc4Init(Rc4State& state, const void* key, size_t keyLength);
// XORs the keystream into buffer in place, continuing from i and j.
void Rc4Crypt(Rc4State& state, void* buffer, size_t length);

}  // namespace kernel
