// Guest threads: layout, ids, start, suspension, exit, names.
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "kernel/Handles.h"
#include "kernel/ObjectBinding.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using namespace kernel;
using kestrel_test::Eventually;
using kestrel_test::Join;
using kestrel_test::KernelObjects;
using kestrel_test::StartGuest;

std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

TEST_F(KernelObjects, ThreadLayoutWordsAndStackSizes) {
  struct Case {
    uint32_t stack, tls, expectStack, expectTls;
  } cases[] = {{0, 0, 0x10000, 0}, {0x8000, 5, 0x10000, 8}, {0x20000, 16, 0x20000, 16}};
  uint32_t previousId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack);
    ThreadPtr t = CreateGuestThread(c.stack, c.tls, 0, 0x1000, 0, true);
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->threadId, 0x10u);
    EXPECT_EQ(t->threadId % 4, 0u);
    if (previousId) {
      EXPECT_GT(t->threadId, previousId);
    }
    previousId = t->threadId;
    EXPECT_EQ(t->stackSize, c.expectStack);
    EXPECT_EQ(t->tls, t->stackTop - c.expectTls);
    uint32_t limit = t->stackTop - c.expectStack;
    const std::pair<uint32_t, uint32_t> kpcr[] = {
        {0, 0xFFFFFFFF}, {4, t->stackTop}, {8, limit},           {24, t->kpcr},
        {28, t->kpcr},   {32, t->kpcr + 40}, {40, t->kthread},
    };
    for (auto [offset, value] : kpcr) EXPECT_EQ(ReadU32(t->kpcr + offset), value) << "KPCR+" << offset;
    EXPECT_EQ(ReadU8(t->kpcr + 36), 0u);
    EXPECT_EQ(ReadU8(t->kthread), 6u);
    EXPECT_EQ(ReadU8(t->kthread + 2), 128u);
    const std::pair<uint32_t, uint32_t> kthread[] = {
        {4, 0}, {12, kBindMarker}, {28, t->stackTop}, {32, limit}, {40, t->tls}, {300, t->threadId},
    };
    for (auto [offset, value] : kthread) {
      EXPECT_EQ(ReadU32(t->kthread + offset), value) << "KTHREAD+" << offset;
    }
    EXPECT_EQ(t->kpcr % 64, 0u);
    EXPECT_EQ(t->kthread % 64, 0u);
    // The block reaches 4 KB below the limit at least.
    EXPECT_TRUE(IsGuestRangeCommitted(limit - 4096, uint64_t(t->stackTop) - (limit - 4096)));
    WriteU32(t->kthread + 12, 0);
    EXPECT_EQ(ObjectFromGuest(t->kthread), t) << "a KTHREAD stays bound to its thread";
  }
}

TEST_F(KernelObjects, InitialRegistersOfAGuestThread) {
  X86Context seen;
  auto t = StartGuest([&](X86Context& ctx) -> uint32_t {
    seen = ctx;
    return 0;
  }, false, 0, 5);
  ASSERT_TRUE(Join(t));
  // Inside the call esp is below the start: the argument and return address.
  EXPECT_EQ(seen.esp + 8, (t->tls & ~15u) - 16);
  EXPECT_EQ(seen.fsBase, t->kpcr);
  EXPECT_EQ(seen.x87Control, 0x27F);
  EXPECT_EQ(seen.mxcsr, 0x1F80u);
}

TEST_F(KernelObjects, EndedThreadSignalsFreesItsStackAndLeavesTheRunningList) {
  auto t = StartGuest([](X86Context&) -> uint32_t { return 7; });
  uint32_t top = t->stackTop;
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(t->exitStatus, 7u);
  EXPECT_EQ(t->signalState, 1);
  EXPECT_EQ(ReadU32(t->kthread + 4), 1u);
  EXPECT_TRUE(Eventually([&] { return t->parked.load() == 1; }));
  EXPECT_FALSE(IsGuestPageCommitted(top - 4)) << "kernel stack released";
  for (auto& r : SnapshotRunningThreads()) EXPECT_NE(r, t);
}

TEST_F(KernelObjects, ExitFromNestedFramesUnwindsHostLocks) {
  std::mutex hostLock;
  struct Guard {
    std::mutex& m;
    bool& released;
    ~Guard() { m.unlock(); released = true; }
  };
  bool released = false;
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    hostLock.lock();
    Guard guard{hostLock, released};
    ExitCurrentThread(0x55);
  });
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(t->exitStatus, 0x55u);
  EXPECT_TRUE(released);
  EXPECT_TRUE(hostLock.try_lock());
  hostLock.unlock();
}

TEST_F(KernelObjects, CreatedSuspendedRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  auto t = StartGuest([&](X86Context&) -> uint32_t { ran = true; return 0; }, true);
  EXPECT_TRUE(Eventually([&] { return t->parked.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(t->Resume(), 1);
  ASSERT_TRUE(Join(t));
  EXPECT_TRUE(ran.load());
}

TEST_F(KernelObjects, ResumeBeforeTheHostThreadStartsStillRuns) {
  std::atomic<bool> ran{false}, parkedWhileRunning{true};
  ThreadPtr t;
  t = StartGuest([&](X86Context&) -> uint32_t {
    ran = true;
    parkedWhileRunning = t->parked.load() != 0;
    return 0;
  }, true, 0, 0, false);
  EXPECT_EQ(t->Resume(), 1);
  EXPECT_EQ(t->Resume(), 0) << "a count of 0 stays 0";
  ASSERT_TRUE(StartThread(t));
  ASSERT_TRUE(Join(t));
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(parkedWhileRunning.load());
}

TEST_F(KernelObjects, SuspendSelfParksUntilResumedAndOthersAtTheirNextPoint) {
  std::atomic<int> phase{0};
  std::atomic<int32_t> selfPrevious{-1};
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    phase = 1;
    selfPrevious = CurrentThread()->Suspend();
    phase = 2;
    while (phase.load() < 3) ParkIfSuspended();
    return 0;
  });
  ASSERT_TRUE(Eventually([&] { return t->parked.load() == 1 && phase.load() == 1; }));
  t->Resume();
  ASSERT_TRUE(Eventually([&] { return phase.load() == 2; }));
  EXPECT_EQ(selfPrevious.load(), 0);
  EXPECT_EQ(t->Suspend(), 0) << "another thread's suspend returns at once";
  ASSERT_TRUE(Eventually([&] { return t->parked.load() == 1; }));
  phase = 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(t->signalState, 0) << "parked, not ended";
  t->Resume();
  ASSERT_TRUE(Join(t));
}

TEST_F(KernelObjects, PlainHostThreadPassesSuspensionPoints) {
  ParkIfSuspended();
  EXPECT_EQ(CurrentThread(), nullptr);
  EXPECT_EQ(CurrentOwnerId(), 1u);
}

TEST_F(KernelObjects, HostThreadNamesAppearInProc) {
  ObjectPtr gate = MakeEvent(true, false);
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    WaitForObjects({gate}, false, -200000000, false);
    return 0;
  });
  char expected[32];
  std::snprintf(expected, sizeof(expected), "guest %X", t->threadId);
  EXPECT_TRUE(Eventually([&] { return ThreadNames().count(expected) == 1; })) << expected;
  std::atomic<bool> serviceRan{false};
  ObjectPtr serviceGate = MakeEvent(true, false);
  ThreadPtr service = StartHostThread("a name longer than fifteen", [&](X86Context& ctx) {
    EXPECT_EQ(ctx.fsBase, CurrentThread()->kpcr);
    serviceRan = true;
    WaitForObjects({serviceGate}, false, -200000000, false);
  });
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->stackSize, kServiceStackSize);
  EXPECT_EQ(service->tls, service->stackTop - kServiceTlsSize);
  EXPECT_TRUE(Eventually([&] { return ThreadNames().count("a name longer t") == 1; }));
  gate->SetEvent();
  serviceGate->SetEvent();
  ASSERT_TRUE(Join(t));
  EXPECT_TRUE(serviceRan.load());
  EXPECT_EQ(service->signalState, 0) << "a host service thread is never signalled";
}

TEST_F(KernelObjects, ThreadCreationWithoutGuestMemoryIsAFailure) {
  EXPECT_EQ(CreateGuestThread(0x7FFFFFFF, 0, 0, 0x1000, 0, false), nullptr);
}

}  // namespace
