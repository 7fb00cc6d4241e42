/*
 * Lets calls on null objects return a fixed result instead of entering title routines. Ten hooks
 * share one template driven by a table of routine, stack bytes and eax handling, and one more
 * checks both the object and its argument.
 */
#include "title/NullGuards.h"

#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

template <size_t I>
void Guard(X86Context& ctx, uint8_t* mem) {
  // The entry is fixed at compile time, so an index beyond the table does not compile.
  constexpr NullThisGuard guard = kNullThisGuards[I];
  if (ctx.ecx != 0) {
    CallReplaced(ctx, mem, guard.routine);
    return;
  }
  // Without this setting eax keeps whatever the caller had in it.
  if (guard.clearsEax) ctx.eax = 0;
  // The count has to include the return address as well as any arguments the routine would have
  // popped.
  ctx.esp += guard.popped;
}

}  // namespace

// The index alone selects the routine, so the order of the table must match the addresses in these
// names.
void NullThisGuard2722D5(X86Context& ctx, uint8_t* mem) { Guard<0>(ctx, mem); }
void NullThisGuard2723BB(X86Context& ctx, uint8_t* mem) { Guard<1>(ctx, mem); }
void NullThisGuard27252A(X86Context& ctx, uint8_t* mem) { Guard<2>(ctx, mem); }
void NullThisGuard272659(X86Context& ctx, uint8_t* mem) { Guard<3>(ctx, mem); }
void NullThisGuard2727EB(X86Context& ctx, uint8_t* mem) { Guard<4>(ctx, mem); }
void NullThisGuard272DBF(X86Context& ctx, uint8_t* mem) { Guard<5>(ctx, mem); }
void NullThisGuard272E57(X86Context& ctx, uint8_t* mem) { Guard<6>(ctx, mem); }
void NullThisGuard272EE9(X86Context& ctx, uint8_t* mem) { Guard<7>(ctx, mem); }
void NullThisGuard272F05(X86Context& ctx, uint8_t* mem) { Guard<8>(ctx, mem); }
void NullThisGuard272FD3(X86Context& ctx, uint8_t* mem) { Guard<9>(ctx, mem); }

void GuardedCall26375E(X86Context& ctx, uint8_t* mem) {
  const uint32_t argument = kernel::ReadU32(ctx.esp + 4);
  if (ctx.ecx != 0 && argument != 0) {
    CallReplaced(ctx, mem, 0x26375E);
    return;
  }
  // One null side decides the result: object only gives 1, argument only gives -1, and neither
  // gives 0.
  if (ctx.ecx != 0) ctx.eax = 1;
  else if (argument != 0) ctx.eax = 0xFFFFFFFFu;
  else ctx.eax = 0;
  // Return address plus one argument, 4 bytes each.
  ctx.esp += 8;
}

namespace {
const guest::HookInstaller kInstallers[] = {
    {132, "title::GuardedCall26375E", &GuardedCall26375E},
    {198, "title::NullThisGuard2722D5", &NullThisGuard2722D5},
    {199, "title::NullThisGuard2723BB", &NullThisGuard2723BB},
    {200, "title::NullThisGuard27252A", &NullThisGuard27252A},
    {201, "title::NullThisGuard272659", &NullThisGuard272659},
    {202, "title::NullThisGuard2727EB", &NullThisGuard2727EB},
    {203, "title::NullThisGuard272DBF", &NullThisGuard272DBF},
    {204, "title::NullThisGuard272E57", &NullThisGuard272E57},
    {205, "title::NullThisGuard272EE9", &NullThisGuard272EE9},
    {206, "title::NullThisGuard272F05", &NullThisGuard272F05},
    {207, "title::NullThisGuard272FD3", &NullThisGuard272FD3},
};
}  // namespace

}  // namespace title
