#pragma once
// The guest register file shared with the prepared guest module, and the
// exception that continues guest code at a resume address.
//
// Every translated function, hook and kernel export has the shape
// `void(X86Context& ctx, uint8_t* mem)`: ctx is the calling guest thread's own
// register file, mem the host address of guest address 0 (GuestMemoryBase).
// The layout is a contract with the module: the host touches only the named
// fields and leaves every `module*` byte alone. One context per guest thread or
// host service thread, never shared between threads.
#include <cstddef>
#include <cstdint>

struct X86Context {
  uint32_t eax = 0;  // 0
  uint32_t ecx = 0;  // 4
  uint32_t edx = 0;  // 8
  uint32_t ebx = 0;  // 12
  uint32_t esp = 0;  // 16, guest stack pointer
  uint32_t ebp = 0;  // 20
  uint32_t esi = 0;  // 24
  uint32_t edi = 0;  // 28
  uint8_t moduleA[28] = {};     // 32..59, the module's own
  uint32_t fsBase = 0;          // 60, guest address of the thread's KPCR
  uint32_t x87Top = 0;          // 64, only the low 3 bits count
  uint16_t x87Control = 0x27F;  // 68
  uint8_t moduleB[2] = {};      // 70..71
  uint32_t mxcsr = 0x1F80;      // 72
  uint8_t moduleC[4] = {};      // 76..79
  double st[8] = {};            // 80, ST(i) is st[(x87Top + i) & 7]
  uint8_t moduleD[196] = {};    // 144..339
  uint32_t lastCallTarget = 0;  // 340, written by guest::CallIndirect
  uint8_t moduleE[40] = {};     // 344..383

  // ST(i) of the x87 register stack.
  double& St(unsigned i) { return st[(x87Top + i) & 7]; }
  double St(unsigned i) const { return st[(x87Top + i) & 7]; }
};

static_assert(sizeof(X86Context) == 384);
static_assert(offsetof(X86Context, eax) == 0 && offsetof(X86Context, ecx) == 4);
static_assert(offsetof(X86Context, edx) == 8 && offsetof(X86Context, ebx) == 12);
static_assert(offsetof(X86Context, esp) == 16 && offsetof(X86Context, ebp) == 20);
static_assert(offsetof(X86Context, esi) == 24 && offsetof(X86Context, edi) == 28);
static_assert(offsetof(X86Context, fsBase) == 60);
static_assert(offsetof(X86Context, x87Top) == 64);
static_assert(offsetof(X86Context, x87Control) == 68);
static_assert(offsetof(X86Context, mxcsr) == 72);
static_assert(offsetof(X86Context, st) == 80);
static_assert(offsetof(X86Context, lastCallTarget) == 340);

// Thrown by value when a guest call lands on a resume address. The module
// catches it by this exact type and name; whoever runs guest code continues at
// `target` with guest stack pointer `esp` (guest::ResumeAt).
struct X86Resume {
  uint32_t target;
  uint32_t esp;
};
static_assert(sizeof(X86Resume) == 8);

namespace guest {

// Every translated function, hook and kernel export adapter.
using HostFunction = void (*)(X86Context& ctx, uint8_t* mem);

}  // namespace guest
