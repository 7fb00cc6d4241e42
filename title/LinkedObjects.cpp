/*
 * Seven hooks share one body, Linked, and differ only in the record update, the owner method and
 * whether that method receives the value. Linked reads its arguments from the guest stack, updates
 * the record first and calls the method second. It then sets esp itself, so the result does not
 * depend on what the callees popped.
 */
#include "title/LinkedObjects.h"

#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"
#include "title/NullGuards.h"

namespace title {
namespace {

// The number is the byte offset written in the record; Move28 also stores the value at +32.
enum class Update { None, Set24, Sub28, Move28, Routine };

// Calls a method on ecx = `self` as the title does: a return-address word 0
// and the arguments on the stack, removed by the method itself.
void CallMethod(X86Context& ctx, uint8_t* mem, uint32_t self, bool withValue, uint32_t value,
                void (*method)(X86Context&, uint8_t*)) {
  // The value goes on first, so that the method finds it at esp + 4, above the return word.
  if (withValue) {
    ctx.esp -= 4;
    kernel::WriteU32(ctx.esp, value);
  }
  ctx.esp -= 4;
  kernel::WriteU32(ctx.esp, 0);
  ctx.ecx = self;
  method(ctx, mem);
}

void RoutineOnRecord(X86Context& ctx, uint8_t* mem, uint32_t record, uint32_t value) {
  // Linked resets esp afterwards, so nothing is popped here.
  ctx.esp -= 8;
  kernel::WriteU32(ctx.esp, 0);
  kernel::WriteU32(ctx.esp + 4, value);
  ctx.ecx = record;
  CallReplaced(ctx, mem, 0x26B87A);
}

void Linked(X86Context& ctx, uint8_t* mem, Update update, void (*method)(X86Context&, uint8_t*), bool withValue) {
  const uint32_t entryEsp = ctx.esp;
  const uint32_t object = kernel::ReadU32(entryEsp + 4);
  const uint32_t value = kernel::ReadU32(entryEsp + 8);
  if (object != 0) {
    // Both pointers are read before the update, so the method runs on the owner found at entry
    // even if the routine changes the object.
    const uint32_t owner = kernel::ReadU32(object + 12);
    const uint32_t record = kernel::ReadU32(object + 16);
    if (record != 0) {
      switch (update) {
        case Update::None: break;
        case Update::Set24: kernel::WriteU32(record + 24, value); break;
        // Unsigned arithmetic wraps: value 5 with 8 at +32 stores 0xFFFFFFFD, which is -3 as a
        // signed word.
        case Update::Sub28: kernel::WriteU32(record + 28, value - kernel::ReadU32(record + 32)); break;
        case Update::Move28:
          // Uses the old +32, so it must come before the next write. The sum of both fields stays
          // the same: 10 and 4 with value 6 become 8 and 6.
          kernel::WriteU32(record + 28, kernel::ReadU32(record + 28) + kernel::ReadU32(record + 32) - value);
          kernel::WriteU32(record + 32, value);
          break;
        case Update::Routine: RoutineOnRecord(ctx, mem, record, value); break;
      }
    }
    ctx.esp = entryEsp;
    if (owner != 0) CallMethod(ctx, mem, owner, withValue, value, method);
  }
  ctx.eax = 0;
  // The 12 bytes are the return address, the object and the value.
  ctx.esp = entryEsp + 12;
}

}  // namespace

void LinkedObjectHook1(X86Context& ctx, uint8_t* mem) { Linked(ctx, mem, Update::Set24, &NullThisGuard272E57, false); }
void LinkedObjectHook2(X86Context& ctx, uint8_t* mem) { Linked(ctx, mem, Update::Sub28, &NullThisGuard272DBF, false); }
void LinkedObjectHook3(X86Context& ctx, uint8_t* mem) { Linked(ctx, mem, Update::None, &NullThisGuard27252A, true); }
void LinkedObjectHook4(X86Context& ctx, uint8_t* mem) { Linked(ctx, mem, Update::None, &NullThisGuard272659, true); }
void LinkedObjectHook5(X86Context& ctx, uint8_t* mem) { Linked(ctx, mem, Update::None, &NullThisGuard2727EB, true); }
void LinkedObjectHook6(X86Context& ctx, uint8_t* mem) { Linked(ctx, mem, Update::Move28, &NullThisGuard272DBF, false); }
void LinkedObjectHook7(X86Context& ctx, uint8_t* mem) { Linked(ctx, mem, Update::Routine, &NullThisGuard272DBF, false); }

namespace {
const guest::HookInstaller kInstallers[] = {
    {142, "title::LinkedObjectHook1", &LinkedObjectHook1}, {143, "title::LinkedObjectHook2", &LinkedObjectHook2},
    {144, "title::LinkedObjectHook3", &LinkedObjectHook3}, {145, "title::LinkedObjectHook4", &LinkedObjectHook4},
    {146, "title::LinkedObjectHook5", &LinkedObjectHook5}, {147, "title::LinkedObjectHook6", &LinkedObjectHook6},
    {148, "title::LinkedObjectHook7", &LinkedObjectHook7},
};
}  // namespace

}  // namespace title
