/*
 * Runs host code in place of some title routines: address registration, a field update and x87
 * math. A hook either finishes the call itself, popping the guest stack, or passes the call on to
 * the title's own function through an import slot. Registrations kept by the host go into a set
 * under a mutex, and that set decides whether a later unregister ends here or reaches the title.
 */
#include "kernel/GuestHooks.h"

#include <cmath>
#include <mutex>
#include <set>

#include "kernel/Dispatch.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"

namespace guest {
namespace {

std::mutex g_registeredMutex;
std::set<uint32_t>& Registered() {
  static std::set<uint32_t> set;
  return set;
}

// Hands the unchanged register file on to the title's own function, the
// module's export for the hook's pseudo-address (guest imports 62-64). The
// module's function table need not list these pseudo-addresses.
void RunTitleFunction(X86Context& ctx, uint8_t* mem, size_t importSlot, uint32_t pseudoAddress) {
  HostFunction fn = GuestImport(importSlot);
  if (!fn) Trap(ctx, pseudoAddress, "title function behind a runtime hook is not bound");
  return fn(ctx, mem);
}

// Wrappers, since the standard library's own functions are not addressable.
double Acos(double v) { return std::acos(v); }
double Asin(double v) { return std::asin(v); }
double Atan(double v) { return std::atan(v); }
double Cos(double v) { return std::cos(v); }
double Log(double v) { return std::log(v); }
double Log10(double v) { return std::log10(v); }
double Sin(double v) { return std::sin(v); }
double Sqrt(double v) { return std::sqrt(v); }
double Tan(double v) { return std::tan(v); }

template <double (*Fn)(double)>
void Unary(X86Context& ctx) {
  ctx.St(0) = Fn(ctx.St(0));
  // Pops the return address only, since the argument came in ST(0).
  ctx.esp += 4;
}

}  // namespace

void RegisterGuestAddress(X86Context& ctx, uint8_t* mem) {
  uint32_t a = kernel::ReadU32(ctx.esp + 4);
  // A non-zero answer from the title's check routine makes the host keep the address. A null
  // address, or an answer of zero, goes to the title function with its argument still on the
  // stack.
  if (a != 0 && CallGuest(ctx, kRegistrationCheckRoutine, &a, 1) != 0) {
    {
      // Locked only after CallGuest has returned, so no title code runs under the mutex.
      std::lock_guard lock(g_registeredMutex);
      Registered().insert(a);
    }
    ctx.eax = 0;
    // Return address plus one argument word.
    ctx.esp += 8;
    return;
  }
  RunTitleFunction(ctx, mem, kRegisterTitleImport, kRegisterTitleFunction);
}

void UnregisterGuestAddress(X86Context& ctx, uint8_t* mem) {
  uint32_t a = kernel::ReadU32(ctx.esp + 4);
  {
    std::lock_guard lock(g_registeredMutex);
    // The erase tests and removes in one step, so of two threads unregistering the same address
    // only one ends here. The lock is released before the title function runs.
    if (Registered().erase(a)) {
      ctx.esp += 8;
      return;
    }
  }
  RunTitleFunction(ctx, mem, kUnregisterTitleImport, kUnregisterTitleFunction);
}

bool IsGuestAddressRegistered(uint32_t address) {
  std::lock_guard lock(g_registeredMutex);
  return Registered().count(address) != 0;
}

void RaiseFieldThenCall(X86Context& ctx, uint8_t* mem) {
  uint32_t p = kernel::ReadU32(ctx.esp + 4);
  uint32_t source, current;
  // A null or unreadable p skips the update, but the title function still runs.
  if (p != 0 && kernel::TryRead(p + 308, source) && kernel::TryRead(p + 316, current)) {
    // Takes the high half of the 64-bit product, which is source x 1000 / 2^32: 80000000 hex gives
    // 500. A current value of 400 then rises to 500, while 600 stays.
    uint32_t v = uint32_t((uint64_t(source) * 1000) >> 32);
    if (current < v) kernel::WriteU32(p + 316, v);
  }
  RunTitleFunction(ctx, mem, kRaiseFieldTitleImport, kRaiseFieldTitleFunction);
}

void X87Acos(X86Context& ctx, uint8_t*) { Unary<Acos>(ctx); }
void X87Acos2(X86Context& ctx, uint8_t*) { Unary<Acos>(ctx); }
void X87Asin(X86Context& ctx, uint8_t*) { Unary<Asin>(ctx); }
void X87Asin2(X86Context& ctx, uint8_t*) { Unary<Asin>(ctx); }
void X87Atan(X86Context& ctx, uint8_t*) { Unary<Atan>(ctx); }
void X87Cos(X86Context& ctx, uint8_t*) { Unary<Cos>(ctx); }
void X87Log(X86Context& ctx, uint8_t*) { Unary<Log>(ctx); }
void X87Log10(X86Context& ctx, uint8_t*) { Unary<Log10>(ctx); }
void X87Sin(X86Context& ctx, uint8_t*) { Unary<Sin>(ctx); }
void X87Sqrt(X86Context& ctx, uint8_t*) { Unary<Sqrt>(ctx); }
void X87Tan(X86Context& ctx, uint8_t*) { Unary<Tan>(ctx); }

void X87Pow(X86Context& ctx, uint8_t*) {
  double x = kernel::ReadF64(ctx.esp + 4), y = kernel::ReadF64(ctx.esp + 12);
  ctx.St(0) = std::pow(x, y);
  // Leaves the 16 bytes of x and y on the stack for the caller to remove.
  ctx.esp += 4;
}

}  // namespace guest
