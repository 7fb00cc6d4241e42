#pragma once
// The records the prepared module shares with the runtime that loads it. This
// header is the toolchain's own statement of the layout; every offset is
// asserted, so a module built from it fits only a host with the same layout.
#include <stddef.h>
#include <stdint.h>

struct X86Context {
  uint32_t eax, ecx, edx, ebx;
  uint32_t esp, ebp, esi, edi;
  uint8_t moduleA[28];
  uint32_t fsBase;
  uint32_t x87Top;
  uint16_t x87Control;
  uint8_t moduleB[2];
  uint32_t mxcsr;
  uint8_t moduleC[4];
  double st[8];
  uint8_t moduleD[196];
  uint32_t lastCallTarget;
  uint8_t moduleE[40];
};
static_assert(sizeof(X86Context) == 384, "register file size");
static_assert(offsetof(X86Context, eax) == 0 && offsetof(X86Context, ecx) == 4 && offsetof(X86Context, edx) == 8 &&
                  offsetof(X86Context, ebx) == 12 && offsetof(X86Context, esp) == 16 &&
                  offsetof(X86Context, ebp) == 20 && offsetof(X86Context, esi) == 24 &&
                  offsetof(X86Context, edi) == 28,
              "general registers");
static_assert(offsetof(X86Context, fsBase) == 60 && offsetof(X86Context, x87Top) == 64 &&
                  offsetof(X86Context, x87Control) == 68 && offsetof(X86Context, mxcsr) == 72 &&
                  offsetof(X86Context, st) == 80 && offsetof(X86Context, lastCallTarget) == 340,
              "x87, fs and call-target fields");

// Thrown by value when guest control lands on a resume address; the global
// name is what matches the host's type across the module boundary.
struct X86Resume {
  uint32_t target;
  uint32_t esp;
};
static_assert(sizeof(X86Resume) == 8 && offsetof(X86Resume, esp) == 4, "resume record");

typedef void (*GuestFunction)(X86Context&, uint8_t* mem);

struct HostInterface {
  void (*callIndirect)(X86Context&, uint8_t*, uint32_t target);
  void (*resumeAt)(X86Context&, uint8_t*, const X86Resume&);
  void (*callKernelExport)(X86Context&, uint8_t*, uint32_t ordinal);
  void (*trap)(X86Context&, uint32_t address, const char* reason);
  void (*privilegedInstruction)(X86Context&, uint32_t address, const char* instruction);
  uint32_t (*traceCall)(X86Context&, uint32_t target, uint32_t value);
  uint64_t (*readTimeStampCounter)();
  void (*cpuid)(X86Context&);
  uint32_t (*sampleClock)();
  const GuestFunction* hooks;
  uint64_t hookCount;
};
static_assert(sizeof(HostInterface) == 88, "host interface size");
static_assert(offsetof(HostInterface, callIndirect) == 0 && offsetof(HostInterface, resumeAt) == 8 &&
                  offsetof(HostInterface, callKernelExport) == 16 && offsetof(HostInterface, trap) == 24 &&
                  offsetof(HostInterface, privilegedInstruction) == 32 && offsetof(HostInterface, traceCall) == 40 &&
                  offsetof(HostInterface, readTimeStampCounter) == 48 && offsetof(HostInterface, cpuid) == 56 &&
                  offsetof(HostInterface, sampleClock) == 64 && offsetof(HostInterface, hooks) == 72 &&
                  offsetof(HostInterface, hookCount) == 80,
              "host interface offsets");

struct GuestFunctionRecord {
  uint32_t address;
  uint32_t unused;
  GuestFunction function;
};
static_assert(sizeof(GuestFunctionRecord) == 16 && offsetof(GuestFunctionRecord, function) == 8, "function record");

struct GuestBinding {
  const GuestFunctionRecord* functions;
  const uint32_t* resumes;
  uint32_t low;
  uint32_t high;
  uint32_t entry;
  uint32_t unused;
};
static_assert(sizeof(GuestBinding) == 32 && offsetof(GuestBinding, resumes) == 8 && offsetof(GuestBinding, low) == 16 &&
                  offsetof(GuestBinding, high) == 20 && offsetof(GuestBinding, entry) == 24,
              "binding record");

// The host interface, kept by XbeBindGuest for every translated function.
extern const HostInterface* GuestHost;
