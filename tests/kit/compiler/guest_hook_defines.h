#pragma once
// Forced into every translation unit: the hook-table contract and the helpers
// the translator's output is written with. Guest memory is reached as
// mem + address; the register file is `c`.
#include "guest_abi.h"

#define GUEST_HOOK_COUNT 314
// Named slots the test title calls.
#define GUEST_HOOK_REGISTER_GUEST_ADDRESS 213
#define GUEST_HOOK_X87_SQRT 298

static inline uint32_t GuestLoad32(uint8_t* m, uint32_t a) {
  uint32_t v;
  __builtin_memcpy(&v, m + a, 4);
  return v;
}
static inline void GuestStore32(uint8_t* m, uint32_t a, uint32_t v) { __builtin_memcpy(m + a, &v, 4); }

#define GUEST_FN(addr) extern "C" void sub_##addr(X86Context& c, uint8_t* m)
#define PUSH(v) (c.esp -= 4, GuestStore32(m, c.esp, (uint32_t)(v)))
#define POP() (c.esp += 4, GuestLoad32(m, c.esp - 4))
#define RET(n) \
  do {         \
    c.esp += 4 + (n); \
    return;    \
  } while (0)
