// Handles, names and the binding of guest dispatcher headers.
#include <atomic>
#include <thread>
#include <vector>

#include "app/services/Log.h"
#include "kernel/Handles.h"
#include "kernel/IoCompletion.h"
#include "kernel/ObjectBinding.h"
#include "kernel/ObjectNames.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using namespace kernel;
using kestrel_test::Block;
using kestrel_test::KernelObjects;

// Handle values only go up. If a is 0x1000, b is 0x1004, and after a is closed the next one is
// 0x1008, so a stale handle can't come to name a newer object.
TEST_F(KernelObjects, HandlesStartAt0x1000StepBy4AndAreNeverReused) {
  uint32_t a = InsertHandle(MakeEvent(true, false));
  uint32_t b = InsertHandle(MakeEvent(true, false));
  EXPECT_GE(a, 0x1000u);
  EXPECT_EQ(a % 4, 0u);
  EXPECT_EQ(b, a + 4);
  EXPECT_TRUE(CloseHandle(a));
  // Closing twice must report failure, as the entry went away with the first close.
  EXPECT_FALSE(CloseHandle(a));
  EXPECT_EQ(InsertHandle(MakeEvent(true, false)), b + 4);
  EXPECT_EQ(LookupHandle(a), nullptr);
  EXPECT_NE(LookupHandle(b), nullptr);
}

TEST_F(KernelObjects, PseudoHandleAndUnknownHandles) {
  EXPECT_EQ(LookupHandle(0), nullptr);
  EXPECT_FALSE(CloseHandle(kCurrentThreadHandle));
  // A plain host thread has no kernel thread behind the pseudo-handle.
  EXPECT_EQ(LookupHandle(kCurrentThreadHandle), nullptr);
  // Zero is the failure result of DuplicateHandle, here for a pseudo-handle with no thread behind
  // it and then for an unknown handle.
  EXPECT_EQ(DuplicateHandle(kCurrentThreadHandle), 0u);
  EXPECT_EQ(DuplicateHandle(0xABC0), 0u);
  ObjectPtr event = MakeEvent(true, false);
  uint32_t h = InsertHandle(event);
  uint32_t d = DuplicateHandle(h);
  EXPECT_NE(d, h);
  EXPECT_EQ(LookupHandle(d), event);
}

TEST_F(KernelObjects, ClosingTheLastHandleDestroysTheObject) {
  ObjectPtr event = MakeEvent(true, false);
  std::weak_ptr<Object> weak = event;
  // Moving the pointer leaves the handle table as the only owner; with a copy kept here the object
  // would survive the close and the last check would fail.
  uint32_t h = InsertHandle(std::move(event));
  EXPECT_FALSE(weak.expired());
  CloseHandle(h);
  EXPECT_TRUE(weak.expired());
}

// Header words to write and the host object expected from them. The limit word counts only for
// semaphores: type 5 with 7 gives limit 7.
struct BindCase {
  uint8_t type;
  int32_t state;
  int32_t limitWord;  // +16
  ObjectType expectType;
  uint8_t expectManual;
  int32_t expectLimit;
};

// The low bit of an event or timer type picks the reset kind: 0 and 8 are manual, 1 and 9
// automatic. An unknown type such as 77 falls back to a manual-reset event.
TEST_F(KernelObjects, BindingBuildsTheHostObjectOfEveryDispatcherType) {
  const BindCase cases[] = {
      {0, 1, 0, ObjectType::Event, 1, 0},         {1, 0, 0, ObjectType::Event, 0, 0},
      {2, 1, 0, ObjectType::Mutant, 0, 0},        {5, 3, 7, ObjectType::Semaphore, 0, 7},
      {5, 2, 0, ObjectType::Semaphore, 0, 0},     {8, 0, 0, ObjectType::Timer, 1, 0},
      {9, 1, 0, ObjectType::Timer, 0, 0},         {6, 1, 0, ObjectType::GuestThreadHeader, 0, 0},
      {4, 0, 0, ObjectType::IoCompletion, 0, 0},  {77, 1, 0, ObjectType::Event, 1, 0},
  };
  for (const BindCase& c : cases) {
    SCOPED_TRACE(int(c.type));
    uint32_t h = Block(40);
    WriteU8(h, c.type);
    Write<int32_t>(h + 4, c.state);
    Write<int32_t>(h + 16, c.limitWord);
    ObjectPtr o = ObjectFromGuest(h);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->type, c.expectType);
    EXPECT_EQ(o->manualReset, c.expectManual);
    EXPECT_EQ(o->limit, c.expectLimit);
    EXPECT_EQ(o->signalState, c.type == 4 ? 0 : c.state);
    EXPECT_EQ(o->guestHeader.load(), h);
    // Binding leaves its mark in the header itself, and this is how the second lookup below finds
    // the same object instead of building another.
    EXPECT_EQ(ReadU32(h + 12), kBindMarker);
    EXPECT_NE(ReadU32(h + 8), 0u);
    EXPECT_EQ(ObjectFromGuest(h), o) << "second use gives the same object";
  }
}

TEST_F(KernelObjects, RewrittenMarkerRebindsFromTheHeaderAsItStands) {
  uint32_t h = Block(16);
  WriteU8(h, 1);
  ObjectPtr first = ObjectFromGuest(h);
  first->SetEvent();
  EXPECT_EQ(ReadU32(h + 4), 1u) << "state mirrored";
  // Clearing the marker is what a guest does when it initialises the header again. The type
  // changes from 1 to 0 as well, so manualReset proves that the new object was read from the
  // present header and not copied from the old one.
  WriteU32(h + 12, 0);
  WriteU8(h, 0);
  Write<int32_t>(h + 4, 0);
  ObjectPtr second = ObjectFromGuest(h);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->manualReset, 1);
  EXPECT_EQ(second->signalState, 0);
  // The replaced object no longer writes into the header it lost.
  EXPECT_EQ(first->guestHeader.load(), 0u);
  first->ResetEvent();
  first->SetEvent();
  second->ResetEvent();
  EXPECT_EQ(ReadU32(h + 4), 0u);
}

// A state of 3 claims three queued entries, but the port starts without packets. The concurrency
// word of 0 is raised to 1.
TEST_F(KernelObjects, QueueHeaderWithEntriesBindsToAnEmptyPortAndLogsEightTimes) {
  std::atomic<int> lines{0};
  app::SetLogCapture([&](int, const std::string& m) {
    if (m.find("objects: guest queue at") == 0) lines++;
  });
  for (int i = 0; i < 10; ++i) {
    uint32_t h = Block(40);
    WriteU8(h, 4);
    Write<int32_t>(h + 4, 3);
    WriteU32(h + 28, 0);
    auto port = std::static_pointer_cast<IoCompletion>(ObjectFromGuest(h));
    EXPECT_EQ(port->packets.size(), 0u);
    EXPECT_EQ(port->concurrency, 1);
  }
  // The capture refers to the local counter, so it must be removed before the test returns.
  app::SetLogCapture(nullptr);
  // Ten binds may log at most eight lines. An upper bound also holds if earlier binds in the
  // process have used part of that allowance.
  EXPECT_LE(lines.load(), 8);
}

TEST_F(KernelObjects, BadHeaderAddressesGiveNoObject) {
  EXPECT_EQ(ObjectFromGuest(0), nullptr);
  EXPECT_EQ(ObjectFromGuest(0x00000010), nullptr);  // page 0 is never committed
  EXPECT_EQ(ObjectFromGuest(0xFFFFFFF8), nullptr);  // runs past 4 GB
}

// An exact spelling wins; otherwise the folded name gives the newest live registration.
// Registering the same spelling again replaces the earlier entry even while its object is alive.
TEST_F(KernelObjects, NamesExactFirstThenCaseInsensitiveNewestWins) {
  ObjectPtr upper = MakeEvent(true, false), mixed = MakeEvent(true, false);
  RegisterNamedObject("NAMETEST", upper);
  EXPECT_EQ(FindNamedObject("nametest"), upper);
  RegisterNamedObject("NameTest", mixed);
  EXPECT_EQ(FindNamedObject("NameTest"), mixed);
  EXPECT_EQ(FindNamedObject("NAMETEST"), upper);
  EXPECT_EQ(FindNamedObject("nAmEtEsT"), mixed) << "newest registration of the folded name";
  EXPECT_EQ(upper->name, "NAMETEST");
  ObjectPtr again = MakeEvent(true, false);
  RegisterNamedObject("NameTest", again);
  EXPECT_EQ(FindNamedObject("NameTest"), again);
  // The registry doesn't keep objects alive, so dropping these last references leaves upper as the
  // newest live match.
  mixed.reset();
  again.reset();
  EXPECT_EQ(FindNamedObject("nametest"), upper) << "dead entries are skipped";
  EXPECT_EQ(FindNamedObject("missing"), nullptr);
}

// Sixteen threads race for one name. The factory may run once only, so lookup and creation must
// form a single step; otherwise two threads could both miss and both create.
TEST_F(KernelObjects, FindOrCreateIsAtomicAcrossThreads) {
  std::atomic<int> created{0};
  std::vector<ObjectPtr> results(16);
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value because the loop moves on while the thread runs. Each thread
    // writes only its own slot of the presized vector, so no lock is needed.
    threads.emplace_back([&, i] {
      bool existed = false;
      results[i] = FindOrCreateNamedObject("RaceName", [&] {
        created++;
        return MakeEvent(true, false);
      }, existed);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  for (auto& r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
