// Guest threads: layout, ids, start, suspension, exit, names.
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "app/services/RenderTrace.h"
#include "kernel/Handles.h"
#include "kernel/ObjectBinding.h"
#include "tests/fixtures/TempDir.h"
#include "tests/kernel/ObjectTestSupport.h"

namespace {

using namespace kernel;
using kestrel_test::Eventually;
using kestrel_test::Join;
using kestrel_test::KernelObjects;
using kestrel_test::StartGuest;

// Collects the names the system holds for this process's threads by reading the comm file of each
// entry under /proc/self/task. A thread that ends during the walk may add an empty name, and
// threads with the same name give one entry, so the set answers whether a name exists, not how
// many threads there are.
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    // Skips "." and "..", which are not threads.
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
  // Sizes asked for and sizes expected. A stack of 0 or 0x8000 is raised to 0x10000, while 0x20000
  // stays; a tls size of 5 is rounded up to 8, while 16 stays.
  struct Case {
    uint32_t stack, tls, expectStack, expectTls;
  } cases[] = {{0, 0, 0x10000, 0}, {0x8000, 5, 0x10000, 8}, {0x20000, 16, 0x20000, 16}};
  // Zero means that no thread was made yet. After that each id must be higher than the one before,
  // as well as a multiple of 4 from 0x10 up.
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
    // The stack grows down from stackTop, so the limit is its lowest address, and the tls area is
    // taken from the top end of the same range.
    uint32_t limit = t->stackTop - c.expectStack;
    // Pairs of byte offset and expected word. The block points to itself at 24 and 28, and the
    // word at 32 holds the address of offset 40, where the KTHREAD address is stored.
    const std::pair<uint32_t, uint32_t> kpcr[] = {
        {0, 0xFFFFFFFF}, {4, t->stackTop}, {8, limit},           {24, t->kpcr},
        {28, t->kpcr},   {32, t->kpcr + 40}, {40, t->kthread},
    };
    for (auto [offset, value] : kpcr) EXPECT_EQ(ReadU32(t->kpcr + offset), value) << "KPCR+" << offset;
    EXPECT_EQ(ReadU8(t->kpcr + 36), 0u);
    EXPECT_EQ(ReadU8(t->kthread), 6u);
    EXPECT_EQ(ReadU8(t->kthread + 2), 128u);
    // The stack bounds appear here again and must agree with those in the KPCR. Offset 12 holds
    // the bind marker, which is overwritten further down.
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
    // Wipes the bind marker before the lookup, so finding the thread must not depend on that word
    // still being there.
    WriteU32(t->kthread + 12, 0);
    EXPECT_EQ(ObjectFromGuest(t->kthread), t) << "a KTHREAD stays bound to its thread";
  }
}

TEST_F(KernelObjects, InitialRegistersOfAGuestThread) {
  X86Context seen;
  // The context is copied on the guest thread and read only after the join, so the two threads do
  // not touch it at the same time.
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
  // The join only shows that the thread was signalled; it still has work to do after that. The
  // test polls for parked before it looks at the stack page.
  EXPECT_TRUE(Eventually([&] { return t->parked.load() == 1; }));
  // stackTop is one past the last byte of the stack, so its highest word is at top - 4.
  EXPECT_FALSE(IsGuestPageCommitted(top - 4)) << "kernel stack released";
  for (auto& r : SnapshotRunningThreads()) EXPECT_NE(r, t);
}

// Whoever a thread's end wakes no longer finds it among the running threads,
// which the F3 dump lists: the ending thread is held right after it woke its
// waiters until the waiter has looked. Both ways to end: returning, and
// ExitCurrentThread from inside.
std::atomic<const Thread*> gHeldAtEnd{nullptr};
std::atomic<bool> gWaiterLooked{false};

// Runs on the ending thread. The 20 second limit lets that thread go even if the test never sets
// the flag.
void HoldUntilTheWaiterLooked(const Thread& thread) {
  if (&thread != gHeldAtEnd.load()) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gWaiterLooked.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(KernelObjects, AWokenWaiterNoLongerFindsTheEndedThreadRunning) {
  struct HookScope {
    HookScope() { SetThreadSignalledHookForTests(HoldUntilTheWaiterLooked); }
    // Sets the flag before taking the hook away, so a thread still waiting in it is let go even
    // when an ASSERT leaves the test early.
    ~HookScope() {
      gWaiterLooked = true;
      SetThreadSignalledHookForTests(nullptr);
    }
  } hook;
  const struct {
    const char* name;
    bool exitInside;
  } cases[] = {{"returns", false}, {"ExitCurrentThread", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be cleared before the thread can end. The true left by the round before would let it
    // through the hook at once, and the check would prove nothing.
    gWaiterLooked = false;
    // Started suspended, so that gHeldAtEnd names this thread before it can run to its end.
    auto t = StartGuest([exitInside = c.exitInside](X86Context&) -> uint32_t {
      if (exitInside) ExitCurrentThread(9);
      return 9;
    }, true);
    ASSERT_NE(t, nullptr);
    gHeldAtEnd = t.get();
    t->Resume();
    const bool joined = Join(t);
    // Taken while the ended thread is still held in the hook, which is the moment a woken waiter
    // would look.
    const auto running = SnapshotRunningThreads();
    // Set before the result of the join is asserted, since a failing ASSERT returns from the
    // function and skips the lines below it.
    gWaiterLooked = true;
    ASSERT_TRUE(joined);
    EXPECT_EQ(t->exitStatus, 9u);
    EXPECT_EQ(std::count(running.begin(), running.end(), t), 0) << "an ended thread is still listed as running";
    // Waits until the thread is done with the hook, because the next round clears the flag again
    // and could hold it a second time.
    EXPECT_TRUE(Eventually([&] { return t->parked.load() == 1; }));
  }
}

TEST_F(KernelObjects, ExitFromNestedFramesUnwindsHostLocks) {
  std::mutex hostLock;
  // Unlocks in its destructor, which runs only if the exit unwinds the C++ frames. Unwinding also
  // happens on the thread that locked the mutex, as std::mutex requires.
  struct Guard {
    std::mutex& m;
    bool& released;
    ~Guard() { m.unlock(); released = true; }
  };
  bool released = false;
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    hostLock.lock();
    Guard guard{hostLock, released};
    // Does not come back, which is why the body has no return statement after it.
    ExitCurrentThread(0x55);
  });
  ASSERT_TRUE(Join(t));
  EXPECT_EQ(t->exitStatus, 0x55u);
  EXPECT_TRUE(released);
  // Tried from the test's own thread: a lock still held by the ended guest thread would make this
  // fail.
  EXPECT_TRUE(hostLock.try_lock());
  hostLock.unlock();
}

TEST_F(KernelObjects, CreatedSuspendedRunsOnlyAfterResume) {
  std::atomic<bool> ran{false};
  auto t = StartGuest([&](X86Context&) -> uint32_t { ran = true; return 0; }, true);
  // The host thread has reached its suspension point. The short sleep after it gives a body that
  // wrongly started time to set ran.
  EXPECT_TRUE(Eventually([&] { return t->parked.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(ran.load());
  // Resume returns the count from before the call: 1 here, which drops to 0 and lets the thread
  // go.
  EXPECT_EQ(t->Resume(), 1);
  ASSERT_TRUE(Join(t));
  EXPECT_TRUE(ran.load());
}

TEST_F(KernelObjects, ResumeBeforeTheHostThreadStartsStillRuns) {
  // parkedWhileRunning starts as true, so the last check also fails if the body never ran.
  std::atomic<bool> ran{false}, parkedWhileRunning{true};
  // Declared before the call because the body reads t by reference. The last argument of
  // StartGuest keeps the host thread from starting, so t is assigned by the time the body can run.
  ThreadPtr t;
  t = StartGuest([&](X86Context&) -> uint32_t {
    ran = true;
    parkedWhileRunning = t->parked.load() != 0;
    return 0;
  }, true, 0, 0, false);
  // Takes the count from 1 to 0 while no host thread exists yet. The thread must then find 0 when
  // it starts and go straight on without parking.
  EXPECT_EQ(t->Resume(), 1);
  EXPECT_EQ(t->Resume(), 0) << "a count of 0 stays 0";
  ASSERT_TRUE(StartThread(t));
  ASSERT_TRUE(Join(t));
  EXPECT_TRUE(ran.load());
  EXPECT_FALSE(parkedWhileRunning.load());
}

TEST_F(KernelObjects, SuspendSelfParksUntilResumedAndOthersAtTheirNextPoint) {
  // The handshake between both threads: the body sets 1 before it suspends itself and 2 once it is
  // resumed, and the test sets 3 to end the loop.
  std::atomic<int> phase{0};
  // Starts at -1, a value no count has, so the 0 checked later must have come from Suspend.
  std::atomic<int32_t> selfPrevious{-1};
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    phase = 1;
    // Suspending the current thread blocks inside the call. The previous count is returned only
    // after someone resumes it.
    selfPrevious = CurrentThread()->Suspend();
    phase = 2;
    while (phase.load() < 3) ParkIfSuspended();
    return 0;
  });
  // Needs both conditions, since parked alone could be seen before the body has begun.
  ASSERT_TRUE(Eventually([&] { return t->parked.load() == 1 && phase.load() == 1; }));
  t->Resume();
  ASSERT_TRUE(Eventually([&] { return phase.load() == 2; }));
  EXPECT_EQ(selfPrevious.load(), 0);
  EXPECT_EQ(t->Suspend(), 0) << "another thread's suspend returns at once";
  // The suspend above only raises the count. The target stops when its loop next reaches
  // ParkIfSuspended, so parking has to be polled for.
  ASSERT_TRUE(Eventually([&] { return t->parked.load() == 1; }));
  // Would end the loop if the thread were running. It is parked, so it must not see the 3 until it
  // is resumed.
  phase = 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(t->signalState, 0) << "parked, not ended";
  t->Resume();
  ASSERT_TRUE(Join(t));
}

TEST_F(KernelObjects, PlainHostThreadPassesSuspensionPoints) {
  // This thread has no Thread object, so the call has to return at once instead of parking.
  ParkIfSuspended();
  EXPECT_EQ(CurrentThread(), nullptr);
  // KTHREAD blocks are aligned to 64 bytes, so their addresses are even and an odd id cannot equal
  // one of them.
  EXPECT_EQ(CurrentOwnerId() & 1, 1u) << "odd: never a KTHREAD address";
  EXPECT_EQ(CurrentOwnerId(), CurrentOwnerId()) << "stable per host thread";
}

TEST_F(KernelObjects, HostThreadNamesAppearInProc) {
  ObjectPtr gate = MakeEvent(true, false);
  auto t = StartGuest([&](X86Context&) -> uint32_t {
    // A negative timeout is relative, in units of 100 ns, so this is 20 seconds: long enough to
    // look at the name, yet the thread still ends if the gate is never set.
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
  // Linux keeps at most 15 characters of a thread name, so the long name is found cut off after
  // the first t of "than".
  EXPECT_TRUE(Eventually([&] { return ThreadNames().count("a name longer t") == 1; }));
  gate->SetEvent();
  serviceGate->SetEvent();
  ASSERT_TRUE(Join(t));
  EXPECT_TRUE(serviceRan.load());
  EXPECT_EQ(service->signalState, 0) << "a host service thread is never signalled";
}

TEST_F(KernelObjects, ThreadCreationWithoutGuestMemoryIsAFailure) {
  // Asks for a stack one byte short of 2 GB, more than guest memory can give. The caller gets a
  // null pointer, not an exception or a thread with a smaller stack.
  EXPECT_EQ(CreateGuestThread(0x7FFFFFFF, 0, 0, 0x1000, 0, false), nullptr);
}

}  // namespace

namespace {

// Guards gTrace, since rows arrive from the guest thread as well as from the test's own thread.
std::mutex gTraceMutex;
std::vector<std::string> gTrace;

// Keeps the event and its first two numbers as text, for example "thread_park 16 1", and drops the
// last two arguments.
void RecordTrace(const char* event, uint32_t a, uint32_t b, uint32_t, uint32_t) {
  std::lock_guard lock(gTraceMutex);
  gTrace.push_back(std::string(event) + " " + std::to_string(a) + " " + std::to_string(b));
}

using kestrel_test::KernelObjects;

TEST_F(KernelObjects, SuspendAndResumeWriteTraceRows) {
  using namespace kernel;
  setenv("XBE_VIDEO_TRACE", "unused.csv", 1);
  SetThreadTraceWriter(&RecordTrace);
  std::atomic<bool> go{false}, running{false};
  auto t = kestrel_test::StartGuest([&](X86Context&) -> uint32_t {
    running = true;
    while (!go.load()) ParkIfSuspended();
    return 0;
  });
  // Past its start-up wait, which writes no rows.
  ASSERT_TRUE(kestrel_test::Eventually([&] { return running.load(); }));
  // The exports take a handle, not a ThreadPtr, so the thread is given one first.
  uint32_t handle = InsertHandle(t);
  uint32_t out = kestrel_test::Block(4);
  // Ordinal 231 suspends the thread and 224 below resumes it. Both write the previous count to
  // out, which is why 1 is read after the resume.
  EXPECT_EQ(kestrel_test::CallExport(ctx, 231, {handle, out}).eax, 0u);
  // Resuming before the thread has parked could let it run on without the park and unpark rows
  // checked below.
  ASSERT_TRUE(kestrel_test::Eventually([&] { return t->parked.load() == 1; }));
  EXPECT_EQ(kestrel_test::CallExport(ctx, 224, {handle, out}).eax, 0u);
  EXPECT_EQ(ReadU32(out), 1u);
  go = true;
  ASSERT_TRUE(kestrel_test::Join(t));
  // Takes the recorder out before the rows are read. The join has already ended the one thread
  // this test started.
  SetThreadTraceWriter(nullptr);
  unsetenv("XBE_VIDEO_TRACE");
  std::string id = std::to_string(t->threadId);
  std::lock_guard lock(gTraceMutex);
  auto has = [&](const std::string& row) {
    return std::find(gTrace.begin(), gTrace.end(), row) != gTrace.end();
  };
  // The start, park and unpark rows have the thread's own id first; the suspend and resume rows
  // have 0 first and the id of the target second.
  EXPECT_TRUE(has("thread_start " + id + " 0"));
  EXPECT_TRUE(has("thread_suspend_request 0 " + id));
  EXPECT_TRUE(has("thread_suspend_return 0 " + id));
  EXPECT_TRUE(has("thread_park " + id + " 1")) << testing::PrintToString(gTrace);
  EXPECT_TRUE(has("thread_resume 0 " + id));
  EXPECT_TRUE(has("thread_unpark " + id + " 0"));
}

}  // namespace

namespace {

using kestrel_test::KernelObjects;

// The render trace is read from the environment once per process, so the
// traced run is a fresh copy of this test program (the thread-safe death-test
// style re-executes it) that writes the CSV before it ends. The folder is this
// process's: the copy writes to the path it found at load and ends inside the
// statement, so it makes no folder of its own to leave behind.
TEST_F(KernelObjects, ThreadRowsReachTheRenderTraceWhenItIsOn) {
  using namespace kernel;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Filled only in the parent process. In the copy it stays empty and so does path, so the
  // variable inherited from the parent is left as it is.
  std::optional<fixtures::TempDir> dir;
  if (!testing::internal::InDeathTestChild()) dir.emplace("kernel-thread-rows");
  const std::string path = dir ? *dir / "rows.csv" : std::string();
  if (dir) setenv("XBE_RENDER_TRACE", path.c_str(), 1);
  // The statement runs in the copy only. std::_Exit skips destructors and exit handlers, so the
  // trace is written by hand before it, and the exit code is 0 only if the thread both parked and
  // joined.
  EXPECT_EXIT(
      {
        std::atomic<bool> go{false};
        ThreadPtr t = kestrel_test::StartGuest([&](X86Context&) -> uint32_t {
          CurrentThread()->Suspend();  // parks here until resumed
          while (!go.load()) std::this_thread::yield();
          return 0;
        });
        bool parked = kestrel_test::Eventually([&] { return t->parked.load() == 1; });
        t->Resume();
        go = true;
        bool joined = kestrel_test::Join(t);
        app::WriteRenderTrace();
        std::fprintf(stderr, "traced thread %X\n", t->threadId);
        std::_Exit(parked && joined ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "traced thread");
  unsetenv("XBE_RENDER_TRACE");
  // Rows "ns,event,a,b,c,d,host_thread"; kept as "event a b c d".
  std::ifstream in(path);
  // For example "12,thread_park,16,1,0,0,77" is kept as "thread_park 16 1 0 0".
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    std::replace(line.begin(), line.end(), ',', ' ');
    // The text between the first and the last separator leaves out the time and the host thread,
    // which differ from run to run.
    const size_t first = line.find(' '), last = line.rfind(' ');
    // A line with fewer than two separators has nothing between them and is skipped.
    if (first != std::string::npos && last > first) rows.push_back(line.substr(first + 1, last - first - 1));
  }
  // rfind with position 0 matches only at the start of the row, so this is a prefix test.
  auto start = std::find_if(rows.begin(), rows.end(),
                            [](const std::string& r) { return r.rfind("thread_start ", 0) == 0; });
  ASSERT_NE(start, rows.end()) << testing::PrintToString(rows);
  // The thread ran in the other process, so its id has to come from the trace. 13 is the length of
  // "thread_start " with its space, and the id ends at the next space.
  const std::string id = start->substr(13, start->find(' ', 13) - 13);
  EXPECT_EQ(*start, "thread_start " + id + " 0 0 0");
  auto has = [&](const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
  EXPECT_TRUE(has("thread_park " + id + " 1 0 0")) << testing::PrintToString(rows);
  EXPECT_TRUE(has("thread_unpark " + id + " 0 0 0")) << testing::PrintToString(rows);
}

}  // namespace

namespace {

using kestrel_test::Block;
using kestrel_test::CallExport;
using kestrel_test::KernelObjects;

// What a new thread found in its creator's out variables at its first step.
struct SeenAtStart {
  // The fields are atomic because the new thread writes them while the creating test may already
  // be reading ran.
  std::atomic<bool> ran{false};
  std::atomic<uint32_t> handle{0}, id{0};
  std::atomic<bool> handleNamesSelf{false};
};

TEST_F(KernelObjects, SystemThreadSeesItsHandleAndIdFromItsFirstStep) {
  using namespace kernel;
  struct Case {
    const char* name;
    uint32_t ordinal;
    bool suspended;
  };
  const Case cases[] = {
      {"PsCreateSystemThread", 254, false},
      {"PsCreateSystemThreadEx", 255, false},
      {"PsCreateSystemThreadEx suspended", 255, true},
  };
  for (const Case& c : cases) {
    // Whether a new thread gets ahead of its creator is a matter of timing, so each case is tried
    // four times.
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      const uint32_t handleOut = Block(4), idOut = Block(4);
      // The body captures the shared pointer by value, so the record stays alive even if an ASSERT
      // ends the test while the thread still runs.
      auto seen = std::make_shared<SeenAtStart>();
      const uint32_t key = kestrel_test::RegisterBody([=](X86Context&) -> uint32_t {
        // These reads come first. If the creator filled the out variables only after starting the
        // thread, they could still be 0 here.
        seen->handle = ReadU32(handleOut);
        seen->id = ReadU32(idOut);
        seen->handleNamesSelf = LookupHandle(ReadU32(handleOut)) == CurrentThreadRef();
        seen->ran = true;
        return 0;
      });
      const uint32_t start = kestrel_test::TrampolineAddress();
      // The two exports order their arguments differently: 254 takes the id pointer second, 255
      // takes it fifth and has the suspended flag in eighth place.
      const uint32_t status =
          c.ordinal == 254
              ? CallExport(ctx, 254, {handleOut, idOut, start, key, 0}).eax
              : CallExport(ctx, 255, {handleOut, 0, 0, 0, idOut, start, key, c.suspended ? 1u : 0u, 0, 0}).eax;
      ASSERT_EQ(status, 0u);
      ThreadPtr thread = std::static_pointer_cast<Thread>(LookupHandle(ReadU32(handleOut)));
      ASSERT_TRUE(thread);
      EXPECT_EQ(ReadU32(idOut), thread->threadId);
      if (c.suspended) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(seen->ran.load()) << "created suspended";
        const uint32_t previous = Block(4);
        EXPECT_EQ(CallExport(ctx, 224, {ReadU32(handleOut), previous}).eax, 0u);
        // The thread was created with a suspend count of 1, and this resume took it to 0.
        EXPECT_EQ(ReadU32(previous), 1u);
      }
      ASSERT_TRUE(Join(thread));
      EXPECT_TRUE(seen->ran.load());
      EXPECT_EQ(seen->handle.load(), ReadU32(handleOut));
      EXPECT_EQ(seen->id.load(), thread->threadId);
      EXPECT_TRUE(seen->handleNamesSelf.load());
      // Each round gives its handle back; the local ThreadPtr has kept the thread object usable up
      // to here.
      CloseHandle(ReadU32(handleOut));
    }
  }
}

TEST_F(KernelObjects, SystemThreadWithAnUnwritableOutPointerIsRefused) {
  using namespace kernel;
  const uint32_t unmapped = 0x7FF00000;  // user range, never committed here
  std::atomic<bool> ran{false};
  const uint32_t start = kestrel_test::TrampolineAddress();
  // One pointer is bad in each round and the other is good, so both exports must check both
  // pointers before they write through either.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "handle out" : "id out");
    const uint32_t good = Block(4);
    const uint32_t key = kestrel_test::RegisterBody([&](X86Context&) -> uint32_t {
      ran = true;
      return 0;
    });
    const uint32_t handleOut = which == 0 ? unmapped : good, idOut = which == 0 ? good : unmapped;
    EXPECT_EQ(CallExport(ctx, 255, {handleOut, 0, 0, 0, idOut, start, key, 0, 0, 0}).eax, 0xC0000005u);
    EXPECT_EQ(CallExport(ctx, 254, {handleOut, idOut, start, key, 0}).eax, 0xC0000005u);
    EXPECT_EQ(ReadU32(good), 0u) << "nothing written";
  }
  // Gives a thread that was started by mistake time to set ran before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ran.load()) << "no thread was started";
}

}  // namespace
