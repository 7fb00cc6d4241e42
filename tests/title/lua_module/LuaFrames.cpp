// A few functions written the way the translator writes the title's code, for
// the title tests that need real compiled frames between a Lua error and the
// protected call that catches it: built by clang-14 with exceptions and unwind
// tables, linked by ld.lld-14 into a shared object, loaded with the platform
// loader. Guest memory is reached as m + address; the register file is `c`.
//
// Every function keeps a frame object whose destructor counts in guest memory,
// so a test can see that the unwinder ran the cleanups of each frame it left.
#include "guest_abi.h"

namespace {

const HostInterface* g_host = nullptr;

// Slots of the hook table these functions call.
constexpr uint32_t kProtectedCallSlot = 24;
constexpr uint32_t kLongJmpSlot = 48;

// Guest addresses of the functions below and the call sites they return to.
constexpr uint32_t kProtected = 0x200000;
constexpr uint32_t kInner = 0x200100;
constexpr uint32_t kRaise = 0x200200;
constexpr uint32_t kAfterRaiseCall = 0x200040;
constexpr uint32_t kAfterNestedCall = 0x200060;
constexpr uint32_t kAfterLongJmpCall = 0x200240;

inline uint32_t Load32(uint8_t* m, uint32_t a) {
  uint32_t v;
  __builtin_memcpy(&v, m + a, 4);
  return v;
}
inline void Store32(uint8_t* m, uint32_t a, uint32_t v) { __builtin_memcpy(m + a, &v, 4); }
inline void Push(X86Context& c, uint8_t* m, uint32_t v) {
  c.esp -= 4;
  Store32(m, c.esp, v);
}

// Adds 1 to a guest word when its frame is left, by return or by unwinding.
struct FrameCount {
  uint8_t* m;
  uint32_t address;
  ~FrameCount() { Store32(m, address, Load32(m, address) + 1); }
};

}  // namespace

extern "C" {

void sub_00200200(X86Context& c, uint8_t* m);

// The module's binding step: the host interface every function calls through.
__attribute__((visibility("default"))) void lua_frames_bind(const HostInterface* host) { g_host = host; }

// Raises a Lua error (cdecl: state, value) through the title's longjmp with
// the jump buffer of the record the state holds, or of the one before it when
// the state's word +0x120 is set.
__attribute__((visibility("default"), noinline)) void sub_00200200(X86Context& c, uint8_t* m) {
  const uint32_t state = Load32(m, c.esp + 4);
  const uint32_t value = Load32(m, c.esp + 8);
  FrameCount frame{m, state + 0x108};
  uint32_t record = Load32(m, state + 80);
  if (Load32(m, state + 0x120) != 0) record = Load32(m, record);
  Push(c, m, value);
  Push(c, m, record + 4);
  Push(c, m, kAfterLongJmpCall);
  g_host->hooks[kLongJmpSlot](c, m);
  c.esp += 8;  // not reached: the longjmp does not return
  c.esp += 4;
}

// A protected function of the title's Lua (cdecl: state, mode).
// mode 0 returns; 1 raises status 5 two frames down; 2 runs a nested
// protected call whose function raises at this call's record; 3 runs a
// nested protected call whose function raises at its own record and goes on.
__attribute__((visibility("default"), noinline)) void sub_00200000(X86Context& c, uint8_t* m) {
  const uint32_t state = Load32(m, c.esp + 4);
  const uint32_t mode = Load32(m, c.esp + 8);
  FrameCount frame{m, state + 0x100};
  c.ebx = 0xB1;
  c.esi = 0xB2;
  c.edi = 0xB3;
  if (mode == 1) {
    Push(c, m, 5);
    Push(c, m, state);
    Push(c, m, kAfterRaiseCall);
    sub_00200200(c, m);
    c.esp += 8;
  } else if (mode == 2 || mode == 3) {
    Store32(m, state + 0x120, mode == 2 ? 1 : 0);
    Push(c, m, 0);
    Push(c, m, kInner);
    Push(c, m, state);
    Push(c, m, kAfterNestedCall);
    g_host->callIndirect(c, m, kProtected + 0x1000);  // the title's protected-call routine, below
    c.esp += 12;
    Store32(m, state + 0x110, c.eax);
  }
  c.esp += 4;
}

// The function of a nested protected call (cdecl: state, unused): raises 7.
__attribute__((visibility("default"), noinline)) void sub_00200100(X86Context& c, uint8_t* m) {
  const uint32_t state = Load32(m, c.esp + 4);
  FrameCount frame{m, state + 0x104};
  Push(c, m, 7);
  Push(c, m, state);
  Push(c, m, kAfterRaiseCall);
  sub_00200200(c, m);
  c.esp += 8;
  c.esp += 4;
}

// The title's call of its protected-call routine: straight to the hook.
__attribute__((visibility("default"), noinline)) void sub_00201000(X86Context& c, uint8_t* m) {
  g_host->hooks[kProtectedCallSlot](c, m);
}

// The function records, as a prepared module hands them to its binding.
__attribute__((visibility("default"))) extern const GuestFunctionRecord lua_frames_functions[];
const GuestFunctionRecord lua_frames_functions[] = {
    {kProtected, 0, &sub_00200000},
    {kInner, 0, &sub_00200100},
    {kRaise, 0, &sub_00200200},
    {kProtected + 0x1000, 0, &sub_00201000},
    {0, 0, nullptr},
};

}  // extern "C"
