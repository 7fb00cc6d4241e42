// The Xc crypto exports on states kept in the title's own buffers. SHA-1,
// HMAC-SHA1 and RC4 are real; the block-cipher and public-key exports do no
// cryptography (see each row). Every guest range is checked whole first; a
// bad range leaves guest memory untouched.
#include "kernel/Crypto.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"

namespace {

// The guest context is copied in and out: the title's buffer need not be
// aligned for the host record.
template <typename State, typename Fn>
void WithGuestState(uint32_t address, Fn&& fn) {
  State state;
  if (!kernel::TryRead(address, state)) return;
  if (fn(state)) kernel::Write(address, state);
}

KERNEL_EXPORT(335, XcSHAInit, Stdcall, 1) {
  kernel::Sha1Context context;
  kernel::Sha1Init(context);
  kernel::Write(args.U32(1), context);
  return 0;
}

KERNEL_EXPORT(336, XcSHAUpdate, Stdcall, 3) {
  const uint32_t length = args.U32(3);
  const uint8_t* input = kernel::GuestSpan(args.U32(2), length);
  if (!input) return 0;
  WithGuestState<kernel::Sha1Context>(args.U32(1), [&](kernel::Sha1Context& context) {
    kernel::Sha1Update(context, input, length);
    return true;
  });
  return 0;
}

KERNEL_EXPORT(337, XcSHAFinal, Stdcall, 2) {
  if (!kernel::GuestSpan(args.U32(2), 20)) return 0;
  WithGuestState<kernel::Sha1Context>(args.U32(1), [&](kernel::Sha1Context& context) {
    uint8_t digest[20];
    kernel::Sha1Final(context, digest);
    kernel::WriteGuest(args.U32(2), digest, 20);
    return true;
  });
  return 0;
}

// A data pointer of 0 is skipped.
KERNEL_EXPORT(340, XcHMAC, Stdcall, 7) {
  const uint32_t keyLength = args.U32(2), length1 = args.U32(4), length2 = args.U32(6);
  const uint8_t* key = kernel::GuestSpan(args.U32(1), keyLength);
  const uint8_t* data1 = args.U32(3) ? kernel::GuestSpan(args.U32(3), length1) : nullptr;
  const uint8_t* data2 = args.U32(5) ? kernel::GuestSpan(args.U32(5), length2) : nullptr;
  if (!key || (args.U32(3) && !data1) || (args.U32(5) && !data2)) return 0;
  uint8_t mac[20];
  kernel::HmacSha1(key, keyLength, data1, length1, data2, length2, mac);
  kernel::WriteGuest(args.U32(7), mac, 20);
  return 0;
}

// A zero-length key has no byte to mix in: the state is left as it was.
KERNEL_EXPORT(338, XcRC4Key, Stdcall, 3) {
  const uint32_t keyLength = args.U32(2);
  const uint8_t* key = kernel::GuestSpan(args.U32(3), keyLength);
  if (!key || keyLength == 0) return 0;
  kernel::Rc4State state;
  if (kernel::Rc4Init(state, key, keyLength)) kernel::Write(args.U32(1), state);
  return 0;
}

KERNEL_EXPORT(339, XcRC4Crypt, Stdcall, 3) {
  const uint32_t length = args.U32(2);
  uint8_t* buffer = kernel::GuestSpan(args.U32(3), length);
  if (!buffer) return 0;
  WithGuestState<kernel::Rc4State>(args.U32(1), [&](kernel::Rc4State& state) {
    kernel::Rc4Crypt(state, buffer, length);
    return true;
  });
  return 0;
}

// No cipher: the data is moved (overlap-safe) and pbFeedback is not touched,
// which keeps the title's own round trips consistent.
KERNEL_EXPORT(349, XcBlockCryptCBC, Stdcall, 7) {
  const uint32_t output = args.U32(3), input = args.U32(4);
  if (output != input) kernel::MoveGuest(output, input, args.U32(2));
  return 0;
}

KERNEL_EXPORT(346, XcDESKeyParity, Stdcall, 2) { return 0; }
KERNEL_EXPORT(347, XcKeyTable, Stdcall, 3) { return 0; }
KERNEL_EXPORT(345, XcModExp, Stdcall, 5) { return 0; }
// Accepts every signature without reading it: the console's public keys are
// not present, so no real check could succeed.
KERNEL_EXPORT(344, XcVerifyPKCS1Signature, Stdcall, 3) { return 1; }

}  // namespace
