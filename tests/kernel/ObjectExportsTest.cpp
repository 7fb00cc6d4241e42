// Every object, wait, thread, critical-section, IRQL and time export called by
// ordinal: eax, the esp change and the effect.
#include <atomic>
#include <functional>
#include <set>

#include "kernel/CriticalSection.h"
#include "kernel/Dpc.h"
#include "kernel/Handles.h"
#include "kernel/ObjectBinding.h"
#include "kernel/Time.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using namespace kernel;
using kestrel_test::Block;
using kestrel_test::CallExport;
using kestrel_test::ExportResult;
using kestrel_test::Join;
using kestrel_test::KernelObjects;
using kestrel_test::StartGuest;

// One call in the table. The loop in EveryExportByOrdinal takes the rows in listed order: it
// builds the arguments, pushes them, calls the ordinal, compares popped, then hands the registers
// to check. Both callbacks are deferred because a row's arguments often name a handle that an
// earlier row's check has just stored. Moving a row can therefore break the ones after it.
struct Row {
  uint32_t ordinal;
  // Four bytes for the return address plus four per stack argument, since the export removes its
  // own arguments. Ordinal 108 takes three words, so 12 + 4 = 16; an export without stack
  // arguments still pops 4.
  uint32_t popped;  // bytes esp rises by
  // Runs right before the call and may also prepare guest memory or ecx, not just list words.
  std::function<std::vector<uint32_t>()> arguments;
  // Runs right after the call. Besides comparing results it may save a handle or thread in World
  // for later rows.
  std::function<void(const ExportResult&)> check;
};

uint32_t Out() { return Block(8); }

// The state the rows share, built on the guest thread that runs the table.
struct World {
  // Zero until the check of the creating row fills them in. If that row fails, the later rows that
  // use the handle fail with it.
  uint32_t eventHandle = 0, semHandle = 0, mutHandle = 0, timerHandle = 0, threadHandle = 0;
  // Guest addresses of the raw dispatcher blocks, used by the rows that pass an address instead of
  // a handle.
  uint32_t kevent = 0, ksem = 0, kmut = 0, ktimer = 0, kdpc = 0, cs = 0;
  // Scratch memory that many rows overwrite, so a result left in out or out2 must be read in the
  // same row's check.
  uint32_t out = 0, out2 = 0, timeout0 = 0, due = 0, fields = 0, time = 0;
  // Owning pointer, so the object stays valid in the checks that read its exit status after the
  // thread has ended.
  ThreadPtr other;  // a suspended thread to suspend, resume and queue APCs to
  uint32_t apc = 0, routine = 0;
  Thread* me = nullptr;
};

std::atomic<int> gApcRuns{0};
void CountApc(X86Context&, uint8_t*) { gApcRuns++; }
// On entry esp points at the return address, so the first argument is at esp + 4. Adding 0x100
// shows that the routine really ran and got its argument: a thread started with 1 exits with
// 0x101, one started with 5 exits with 0x105. Row 153 passes 0x1FF, the routine returns 0x2FF, and
// the export is expected to give back only the low byte, 0xFF.
void ReturnArgument(X86Context& c, uint8_t*) { c.eax = ReadU32(c.esp + 4) + 0x100; }

// Must be called on the guest thread that runs the rows, because CurrentThread supplies the thread
// that the ownership checks compare against. The context comes in by reference so that rows 160
// and 161 can load ecx, which carries their argument in place of a stack word; that is why both
// pop only 4.
std::vector<Row> Rows(World& w, X86Context& self) {
  auto handleIn = [](uint32_t out) { return ReadU32(out); };
  w.apc = guest::HostCallbackAddress(&CountApc);
  w.routine = guest::HostCallbackAddress(&ReturnArgument);
  w.me = CurrentThread();
  // The row lambdas capture by reference and run after this function has returned. These three
  // names refer to members of World, which outlives the table, so what the lambdas reach through
  // them still exists at that point.
  uint32_t& apc = w.apc;
  uint32_t& routine = w.routine;
  Thread*& me = w.me;
  // State carries over from row to row. The raw event, for example, is initialised to 0, set
  // (returns 0), reset (returns 1), set again by 146 (returns 0) and left signalled by 123
  // (returns 1), which is what lets the zero-timeout wait of row 159 succeed. The raw timer is set
  // far in the future, so setting it again in 150 and cancelling it in 97 both find it still
  // queued and return 1.
  return {
      // ---- events
      {108, 16, [&] { return std::vector<uint32_t>{w.kevent, 1, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU8(w.kevent), 1u); EXPECT_EQ(ReadU32(w.kevent + 8), w.kevent + 8); }},
      {145, 16, [&] { return std::vector<uint32_t>{w.kevent, 0, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.kevent + 4), 1u); EXPECT_EQ(ReadU32(w.kevent + 12), kBindMarker); }},
      {138, 8, [&] { return std::vector<uint32_t>{w.kevent}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 1u); EXPECT_EQ(ReadU32(w.kevent + 4), 0u); }},
      {146, 12, [&] { return std::vector<uint32_t>{w.kevent, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.kevent + 4), 1u); }},
      {123, 16, [&] { return std::vector<uint32_t>{w.kevent, 0, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 1u); EXPECT_EQ(ReadU32(w.kevent + 4), 1u); }},
      {189, 20, [&] { return std::vector<uint32_t>{w.out, 0, 1, 1}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); w.eventHandle = handleIn(w.out);
                      // The check goes through the handle table to the host object, so it covers
                      // both the handle that was written and the object behind it.
                      ObjectPtr e = LookupHandle(w.eventHandle);
                      // A failed ASSERT leaves only this lambda; the loop goes on with the next
                      // row. The type argument 1 must give an auto-reset event, and the initial
                      // state 1 a signalled one.
                      ASSERT_NE(e, nullptr); EXPECT_EQ(e->manualReset, 0); EXPECT_EQ(e->signalState, 1);
                      // An object made through a handle also has a guest header, and its type byte
                      // must agree with the host object.
                      EXPECT_EQ(ReadU8(e->guestHeader.load()), 1u); }},
      {186, 8, [&] { return std::vector<uint32_t>{w.eventHandle}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(LookupHandle(w.eventHandle)->signalState, 0); }},
      {225, 12, [&] { return std::vector<uint32_t>{w.eventHandle, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.out2), 0u); EXPECT_EQ(LookupHandle(w.eventHandle)->signalState, 1); }},
      {205, 12, [&] { return std::vector<uint32_t>{w.eventHandle, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.out2), 1u); }},
      // ---- semaphores
      {112, 16, [&] { return std::vector<uint32_t>{w.ksem, 1, 2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.ksem + 4), 1u); EXPECT_EQ(ReadU32(w.ksem + 16), 2u); }},
      {132, 20, [&] { return std::vector<uint32_t>{w.ksem, 0, 1, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 1u); EXPECT_EQ(ReadU32(w.ksem + 4), 2u); }},
      {193, 20, [&] { return std::vector<uint32_t>{w.out, 0, 1, 3}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); w.semHandle = handleIn(w.out);
                      // The limit is at +16 of the semaphore header. Row 222 then releases 2 on
                      // top of the initial 1 and reaches exactly this limit of 3, the highest
                      // count that is still accepted.
                      EXPECT_EQ(ReadU32(LookupHandle(w.semHandle)->guestHeader.load() + 16), 3u); }},
      {222, 16, [&] { return std::vector<uint32_t>{w.semHandle, 2, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.out2), 1u); EXPECT_EQ(LookupHandle(w.semHandle)->signalState, 3); }},
      // ---- mutants
      {110, 12, [&] { return std::vector<uint32_t>{w.kmut, 1}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.kmut + 4), 0u); EXPECT_EQ(ObjectFromGuest(w.kmut)->mutantOwner, me->kthread); }},
      {131, 20, [&] { return std::vector<uint32_t>{w.kmut, 0, 0, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.kmut + 4), 1u); }},
      {192, 16, [&] { return std::vector<uint32_t>{w.out, 0, 1}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); w.mutHandle = handleIn(w.out); EXPECT_EQ(LookupHandle(w.mutHandle)->signalState, 0); }},
      {221, 12, [&] { return std::vector<uint32_t>{w.mutHandle, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.out2), 0u); EXPECT_EQ(LookupHandle(w.mutHandle)->signalState, 1); }},
      // ---- waits
      {159, 24, [&] { return std::vector<uint32_t>{w.kevent, 0, 0, 0, w.timeout0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {158, 36, [&] { WriteU32(w.out, w.ksem); WriteU32(w.out + 4, w.kevent);
                      // Third argument 1 means wait for any. The semaphore is at index 0 with
                      // count 2 (initial 1 plus the release in row 132), so the wait returns 0 and
                      // takes one, leaving 1. The event was already consumed by row 159.
                      return std::vector<uint32_t>{2, w.out, 1, 0, 0, 0, w.timeout0, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.ksem + 4), 1u); }},
      {233, 16, [&] { return std::vector<uint32_t>{w.semHandle, 0, w.timeout0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {234, 20, [&] { return std::vector<uint32_t>{w.semHandle, 0, 0, w.timeout0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {235, 28, [&] { WriteU32(w.out, w.semHandle); WriteU32(w.out + 4, w.mutHandle);
                      // Third argument 0 means wait for all. The semaphore handle enters the wait
                      // rows at 3; rows 233 and 234 take one each and this wait takes the last,
                      // together with the mutant, so the count ends at 0. Row 230 depends on that:
                      // it releases the mutant, then times out on the empty semaphore.
                      return std::vector<uint32_t>{2, w.out, 0, 0, 0, w.timeout0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(LookupHandle(w.semHandle)->signalState, 0); }},
      {230, 24, [&] { return std::vector<uint32_t>{w.mutHandle, w.semHandle, 0, 0, w.timeout0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, status::Timeout); EXPECT_EQ(LookupHandle(w.mutHandle)->signalState, 1); }},
      // ---- timers
      {113, 12, [&] { return std::vector<uint32_t>{w.ktimer, 1}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU8(w.ktimer), 9u); EXPECT_EQ(ReadU8(w.ktimer + 2), 10u); }},
      {149, 20, [&] { return std::vector<uint32_t>{w.ktimer, 0xFFFFFFFF, 0x7FFFFFFF, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {150, 24, [&] { return std::vector<uint32_t>{w.ktimer, 0xFFFFFFFF, 0x7FFFFFFF, 25, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 1u); EXPECT_EQ(ReadU32(w.ktimer + 36), 25u); }},
      {97, 8, [&] { return std::vector<uint32_t>{w.ktimer}; }, [&](auto& r) { EXPECT_EQ(r.eax, 1u); }},
      {194, 16, [&] { return std::vector<uint32_t>{w.out, 0, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); w.timerHandle = handleIn(w.out);
                      // Timer type 0 gives header type 8, the manual-reset kind, while the raw
                      // timer above was made with type 1 and got 9.
                      EXPECT_EQ(ReadU8(LookupHandle(w.timerHandle)->guestHeader.load()), 8u); }},
      {229, 36, [&] { Write<int64_t>(w.due, -1); return std::vector<uint32_t>{w.timerHandle, w.due, 0, 0, 0, 0, 0, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU8(w.out2), 0u);
                      // The due time of -1 is relative and 100 ns long, so the timer fires almost
                      // at once; the wait allows up to 2 seconds (20,000,000 units of 100 ns).
                      // Being manual-reset, the timer stays signalled after the wait, and so the
                      // cancel in row 185 still reports state 1.
                      EXPECT_EQ(WaitForObjects({LookupHandle(w.timerHandle)}, false, -20000000, false), 0u); }},
      {185, 12, [&] { return std::vector<uint32_t>{w.timerHandle, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU8(w.out2), 1u); }},
      // ---- DPCs and interrupts
      {107, 16, [&] { return std::vector<uint32_t>{w.kdpc, 0, 0x55}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU16(w.kdpc), 19u); EXPECT_EQ(ReadU32(w.kdpc + 16), 0x55u); }},
      {119, 16, [&] { return std::vector<uint32_t>{w.kdpc, 1, 2}; }, [&](auto& r) { EXPECT_EQ(r.eax, 1u); }},
      {137, 8, [&] { return std::vector<uint32_t>{w.kdpc}; }, [&](auto& r) { EXPECT_LE(r.eax, 1u); EXPECT_EQ(ReadU8(w.kdpc + 2), 0u); }},
      {109, 32, [&] { return std::vector<uint32_t>(7, 0); }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {98, 8, [&] { return std::vector<uint32_t>{0}; }, [&](auto& r) { EXPECT_EQ(r.eax, 1u); }},
      {100, 8, [&] { return std::vector<uint32_t>{0}; }, [&](auto& r) { EXPECT_EQ(r.eax, 1u); }},
      {44, 12, [&] { return std::vector<uint32_t>{4, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0x34u); EXPECT_EQ(ReadU8(w.out2), 4u); }},
      {153, 16, [&] { return std::vector<uint32_t>{0, routine, 0x1FF}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0xFFu); }},
      // ---- handles
      {197, 16, [&] { return std::vector<uint32_t>{w.eventHandle, w.out, 1}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(LookupHandle(w.eventHandle), nullptr);
                      // Option 1 closes the source handle as part of the duplication. The stored
                      // handle has to be replaced by the new one here, or row 187 would try to
                      // close a handle that is already gone.
                      w.eventHandle = ReadU32(w.out); EXPECT_NE(LookupHandle(w.eventHandle), nullptr); }},
      {246, 16, [&] { return std::vector<uint32_t>{kCurrentThreadHandle, 0, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.out2), me->kthread); }},
      {247, 24, [&] { return std::vector<uint32_t>{0, 0, 0, 0, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, status::ObjectNameNotFound); }},
      {250, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {187, 8, [&] { return std::vector<uint32_t>{w.eventHandle}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(LookupHandle(w.eventHandle), nullptr); }},
      // ---- threads
      {255, 44, [&] { return std::vector<uint32_t>{w.out, 0, 0, 0, w.out2, routine, 1, 1, 0, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); w.threadHandle = ReadU32(w.out);
                      // The thread was created suspended, with a suspend count of 1, so it can't
                      // finish while the following rows suspend it, queue an APC to it and change
                      // its priority. The cast relies on the handle naming a thread.
                      w.other = std::static_pointer_cast<Thread>(LookupHandle(w.threadHandle));
                      // The rows below dereference this pointer while building their arguments, so
                      // they need this row to have succeeded.
                      ASSERT_NE(w.other, nullptr); EXPECT_EQ(ReadU32(w.out2), w.other->threadId); }},
      {231, 12, [&] { return std::vector<uint32_t>{w.threadHandle, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.out2), 1u); }},
      {152, 8, [&] { return std::vector<uint32_t>{w.other->kthread}; }, [&](auto& r) { EXPECT_EQ(r.eax, 2u); }},
      {140, 8, [&] { return std::vector<uint32_t>{w.other->kthread}; }, [&](auto& r) { EXPECT_EQ(r.eax, 3u); }},
      {92, 8, [&] { return std::vector<uint32_t>{w.other->kthread}; }, [&](auto& r) { EXPECT_EQ(r.eax, 2u); }},
      {206, 24, [&] { return std::vector<uint32_t>{w.threadHandle, apc, 0, 0, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_TRUE(w.other->HasPendingApcs()); }},
      {148, 12, [&] { return std::vector<uint32_t>{w.other->kthread, 5}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {143, 12, [&] { return std::vector<uint32_t>{w.other->kthread, 7}; }, [&](auto& r) { EXPECT_EQ(r.eax, 5u); }},
      {124, 8, [&] { return std::vector<uint32_t>{w.other->kthread}; }, [&](auto& r) { EXPECT_EQ(r.eax, 7u); }},
      {144, 12, [&] { return std::vector<uint32_t>{w.other->kthread, 1}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {224, 12, [&] { return std::vector<uint32_t>{w.threadHandle, w.out2}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.out2), 1u);
                      // The suspend count goes 1, 2 (row 231), 3 (152), 2 (140), 1 (92), each row
                      // returning the count before its change. This resume therefore sees 1 and
                      // lets the thread run. Only now can it be joined: any earlier and it would
                      // still be suspended. Its start argument was 1, hence 0x101.
                      EXPECT_TRUE(Join(w.other)); EXPECT_EQ(w.other->exitStatus, 0x101u); }},
      {254, 24, [&] { return std::vector<uint32_t>{w.out, w.out2, routine, 5, 0}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u);
                      // This thread isn't created suspended and may have ended by now. The lookup
                      // still works because its handle is open, and the local pointer then holds
                      // the object through the join.
                      auto t = std::static_pointer_cast<Thread>(LookupHandle(ReadU32(w.out)));
                      // The join has to come first, as the exit status is final only once the
                      // thread has ended. Start argument 5 gives 0x105.
                      EXPECT_TRUE(Join(t)); EXPECT_EQ(t->exitStatus, 0x105u); }},
      {238, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {104, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, me->kthread); }},
      {142, 8, [&] { return std::vector<uint32_t>{0}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {139, 8, [&] { return std::vector<uint32_t>{0}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      // ---- critical sections
      {291, 8, [&] { return std::vector<uint32_t>{w.cs}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU8(w.cs), 1u); EXPECT_EQ(ReadU8(w.cs + 2), 4u);
                      // A free section has lock count -1 at +16. The word at +12 points back to
                      // the list head at +8, which means an empty wait list; the last
                      // critical-section row looks at that same word again.
                      EXPECT_EQ(int32_t(ReadU32(w.cs + 16)), -1); EXPECT_EQ(ReadU32(w.cs + 12), w.cs + 8); }},
      {277, 8, [&] { return std::vector<uint32_t>{w.cs}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.cs + 24), me->kthread); EXPECT_EQ(ReadU32(w.cs + 20), 1u); }},
      {278, 8, [&] { return std::vector<uint32_t>{w.cs}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.cs + 20), 2u); EXPECT_EQ(ReadU32(w.cs + 16), 1u); }},
      {306, 8, [&] { return std::vector<uint32_t>{w.cs}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 1u); EXPECT_EQ(ReadU32(w.cs + 20), 3u); }},
      {294, 8, [&] { return std::vector<uint32_t>{w.cs}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.cs + 20), 2u); }},
      {295, 8, [&] { return std::vector<uint32_t>{w.cs}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU32(w.cs + 20), 1u); }},
      {294, 8, [&] { return std::vector<uint32_t>{w.cs}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(int32_t(ReadU32(w.cs + 16)), -1); EXPECT_EQ(ReadU32(w.cs + 24), 0u);
                      // The recursion count went 1, 2, 3 through the three enters and 2, 1 through
                      // the first two leaves; this last leave frees the section, so the lock count
                      // is -1 and the owner 0 again. Binding a dispatcher header writes the marker
                      // at +12, so its absence shows that the section's event was never bound to a
                      // host object.
                      EXPECT_NE(ReadU32(w.cs + 12), kBindMarker) << "no event made without contention"; }},
      // ---- IRQL
      {101, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {122, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {160, 4, [&] { self.ecx = 2; return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {103, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 2u); EXPECT_EQ(ReadU8(me->kpcr + 36), 2u); }},
      {161, 4, [&] { self.ecx = 0; return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {129, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {130, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 2u); EXPECT_EQ(ReadU8(me->kpcr + 36), 2u); }},
      {121, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      // ---- time
      {125, 4, [&] { return std::vector<uint32_t>{}; },
       [&](auto& r) { uint64_t v = uint64_t(r.edx) << 32 | r.eax; EXPECT_LE(v, QueryInterruptTime()); }},
      {128, 8, [&] { return std::vector<uint32_t>{w.time}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); int64_t t = int64_t(ReadU64(w.time)); EXPECT_LE(t, GetSystemTime());
                      // Time is counted in units of 100 ns, so this allows 10 seconds between the
                      // call and the check.
                      EXPECT_GT(t, GetSystemTime() - 100000000); }},
      {228, 12, [&] { WriteU64(w.time, 0); return std::vector<uint32_t>{0, w.time}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_GT(int64_t(ReadU64(w.time)), 116444736000000000); }},
      {126, 4, [&] { return std::vector<uint32_t>{}; },
       [&](auto& r) { EXPECT_LE(uint64_t(r.edx) << 32 | r.eax, QueryPerformanceCounter()); }},
      {127, 4, [&] { return std::vector<uint32_t>{}; }, [&](auto& r) { EXPECT_EQ(r.eax, 3375000u); EXPECT_EQ(r.edx, 0u); }},
      {151, 8, [&] { return std::vector<uint32_t>{10}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {99, 16, [&] { WriteU64(w.due, 0); return std::vector<uint32_t>{0, 0, w.due}; }, [&](auto& r) { EXPECT_EQ(r.eax, 0u); }},
      {304, 12, [&] { const int16_t f[8] = {1970, 1, 1, 0, 0, 0, 0, 0}; WriteGuest(w.fields, f, 16);
                      // The fields are year, month, day, hour, minute, second, millisecond and
                      // weekday. Midnight on 1 January 1970 is 116444736000000000 units of 100 ns
                      // after the start of 1601. The weekday goes in as 0 although that day was a
                      // Thursday, so the conversion must not depend on it; row 305 converts back
                      // and expects 4 at +14.
                      return std::vector<uint32_t>{w.fields, w.time}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 1u); EXPECT_EQ(ReadU64(w.time), 116444736000000000ull); }},
      {305, 12, [&] { WriteU64(w.time, 116444736000000000ull); return std::vector<uint32_t>{w.time, w.fields}; },
       [&](auto& r) { EXPECT_EQ(r.eax, 0u); EXPECT_EQ(ReadU16(w.fields), 1970u); EXPECT_EQ(ReadU16(w.fields + 14), 4u); }},
  };
}

// Drives the whole table from one guest thread, since ownership, IRQL and current-thread results
// depend on the caller. The final count catches a row that was dropped or an ordinal that isn't
// registered.
TEST_F(KernelObjects, EveryExportByOrdinal) {
  std::set<uint32_t> covered;
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    // A context of its own for the calls, so pushing arguments and loading ecx don't disturb the
    // one the thread was started with.
    X86Context self = kestrel_test::ExportContext();
    World w;
    // Each block has to reach the last field the rows read: +16 in the semaphore, +36 in the
    // timer, +24 in the critical section.
    w.kevent = Block(16); w.ksem = Block(20); w.kmut = Block(32); w.ktimer = Block(40);
    w.kdpc = Block(28); w.cs = Block(28); w.out = Out(); w.out2 = Out();
    // Nothing here writes timeout0, so the wait rows poll only as long as Block returns zeroed
    // memory.
    w.timeout0 = Block(8); w.due = Block(8); w.fields = Block(16); w.time = Block(8);
    // The temporary vector lives until the loop ends, and World is declared before it, so the
    // references held by the lambdas stay good for every row.
    for (const Row& row : Rows(w, self)) {
      SCOPED_TRACE(testing::Message() << "ordinal " << row.ordinal << " "
                                      << guest::KernelExportName(row.ordinal));
      // Skipping leaves the ordinal out of covered, so the count at the end fails too. The row's
      // check doesn't run either, and rows that need its handle will then report errors of their
      // own.
      if (guest::KernelExportFunction(row.ordinal) == nullptr) {
        ADD_FAILURE() << "not registered";
        continue;
      }
      // Has to happen after the previous row's check, which may have stored the handle this row
      // passes.
      auto arguments = row.arguments();
      std::vector<uint32_t> words(arguments.begin(), arguments.end());
      // Kept so that an export popping the wrong number of bytes fails its own row without
      // shifting the stack for the next.
      uint32_t start = self.esp;
      // Pushes the last argument first, so the first ends up at the lowest address. The index is
      // tested before it is decremented, so an empty list pushes nothing and the unsigned counter
      // never wraps inside the loop.
      for (size_t i = words.size(); i-- > 0;) { self.esp -= 4; WriteU32(self.esp, words[i]); }
      // Room for the return address, which puts the first argument at esp + 4 as the callee
      // expects.
      self.esp -= 4;
      WriteU32(self.esp, 0x12345678);
      // Taken with esp on the return address, so the difference after the call includes those 4
      // bytes, as popped does.
      uint32_t before = self.esp;
      guest::CallKernelExport(self, GuestMemoryBase, row.ordinal);
      // edx is kept because the time exports return 64-bit values in edx:eax.
      ExportResult r{self.eax, self.edx, self.esp - before};
      self.esp = start;
      EXPECT_EQ(r.popped, row.popped);
      row.check(r);
      // A set, so ordinal 294, which has two rows, counts once.
      covered.insert(row.ordinal);
    }
    return 0;
  });
  // covered is filled on the guest thread; joining first makes it safe to read here.
  ASSERT_TRUE(Join(t));
  // The 83 rows hold 82 different ordinals. A new ordinal in the table needs this sum changed as
  // well.
  EXPECT_EQ(covered.size(), 60u + 23u - 1u) << "PsTerminateSystemThread has its own test";
}

// This export never returns to its caller, so it can't be a row of the table: the loop would end
// with it. The thread's status must be the argument 0x1234; reaching the return would record a
// failure and give 0.
TEST_F(KernelObjects, TerminateSystemThreadEndsTheCallerWithItsStatus) {
  auto t = StartGuest([](X86Context&) -> uint32_t {
    X86Context nested = kestrel_test::ExportContext();
    CallExport(nested, 258, {0x1234});
    ADD_FAILURE() << "returned";
    return 0;
  });
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(t->exitStatus, 0x1234u);
}

TEST_F(KernelObjects, NamedCreatesAndParameterChecks) {
  uint32_t out = Block(4);
  // Initial count 3 is above the limit of 2; the next call fails because the limit itself is 0.
  // Neither may write a handle, hence the zero check after them.
  EXPECT_EQ(CallExport(ctx, 193, {out, 0, 3, 2}).eax, status::InvalidParameter);
  EXPECT_EQ(CallExport(ctx, 193, {out, 0, 0, 0}).eax, status::InvalidParameter);
  EXPECT_EQ(ReadU32(out), 0u);
  EXPECT_EQ(CallExport(ctx, 189, {0, 0, 0, 0}).eax, status::InvalidParameter) << "null handle pointer";
  uint32_t mutant = Block(4), event = Block(4), sem = Block(4);
  // OBJECT_ATTRIBUTES naming "Shared".
  uint32_t text = Block(8), string = Block(8), attributes = Block(12);
  // Six bytes and no terminator: the length travels in the string header, with the text pointer at
  // +4. The attributes in turn point to that header at +4.
  WriteGuest(text, "Shared", 6);
  WriteU16(string, 6);
  WriteU32(string + 4, text);
  WriteU32(attributes + 4, string);
  EXPECT_EQ(CallExport(ctx, 192, {mutant, attributes, 0}).eax, 0u);
  // The name already belongs to a mutant, so creating an event under it must fail and leave the
  // handle word at 0.
  EXPECT_EQ(CallExport(ctx, 189, {event, attributes, 0, 0}).eax, status::ObjectTypeMismatch);
  EXPECT_EQ(ReadU32(event), 0u);
  // Same name and same type: the status says the object existed, yet a handle is still written.
  // The next line compares the objects behind the two handles to show that both open the one
  // mutant.
  EXPECT_EQ(CallExport(ctx, 192, {event, attributes, 0}).eax, status::ObjectNameExists);
  EXPECT_EQ(LookupHandle(ReadU32(event)), LookupHandle(ReadU32(mutant)));
  // Count 1 with limit 1, so the semaphore is full from the start and releasing even one more
  // below must exceed the limit. It also serves as a valid handle of the wrong type for the event
  // call.
  EXPECT_EQ(CallExport(ctx, 193, {sem, 0, 1, 1}).eax, 0u);
  EXPECT_EQ(CallExport(ctx, 225, {ReadU32(sem), 0}).eax, status::ObjectTypeMismatch);
  EXPECT_EQ(CallExport(ctx, 186, {ReadU32(mutant)}).eax, status::ObjectTypeMismatch);
  EXPECT_EQ(CallExport(ctx, 222, {ReadU32(mutant), 1, 0}).eax, status::ObjectTypeMismatch);
  EXPECT_EQ(CallExport(ctx, 222, {ReadU32(sem), 1, 0}).eax, status::SemaphoreLimitExceeded);
  EXPECT_EQ(CallExport(ctx, 222, {ReadU32(sem), 0, 0}).eax, status::InvalidParameter);
  EXPECT_EQ(CallExport(ctx, 225, {0x999990, 0}).eax, status::InvalidHandle);
  uint32_t array = Block(4);
  // One more than the 64 objects a single wait may cover. The array has room for only one word, so
  // the count has to be refused on its own.
  EXPECT_EQ(CallExport(ctx, 158, {65, array, 1, 0, 0, 0, 0, 0}).eax, status::InvalidParameter);
  // Here the count is fine but the array address lies in page 0, which is never committed.
  EXPECT_EQ(CallExport(ctx, 158, {2, 0x10, 1, 0, 0, 0, 0, 0}).eax, status::InvalidParameter);
  // A readable array holding an unknown handle gives InvalidHandle, unlike the InvalidParameter
  // for a bad array.
  WriteU32(array, 0xABCDE0);
  EXPECT_EQ(CallExport(ctx, 235, {1, array, 1, 0, 0, 0}).eax, status::InvalidHandle);
  EXPECT_EQ(CallExport(ctx, 145, {0, 0, 0}).eax, 0u) << "zero address does nothing";
  // The source handle is valid, so the failure comes from the null output pointer.
  EXPECT_EQ(CallExport(ctx, 197, {ReadU32(sem), 0, 0}).eax, status::InvalidParameter);
}

}  // namespace
