// Frees against copies in progress: a free waits for the copies that hold the
// unmap gate, and gets in soon after they end even while other threads keep
// copying; a thread that already holds the gate (a crash report inside one of
// its copies) reads on without waiting.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kernel/GuestMemory.h"
#include "kernel/VirtualMemory.h"
#include "tests/kernel/GuestFixture.h"

namespace {

using kestrel_test::GuestSpaceTest;
using namespace kernel;
using Clock = std::chrono::steady_clock;

using GuestMemoryGate = GuestSpaceTest;

// Generous bounds: they must hold with every core busy.
constexpr auto kBound = std::chrono::seconds(30);

uint32_t CommittedRegion(uint32_t bytes) {
  uint32_t base = 0, size = bytes;
  EXPECT_EQ(AllocateVirtualMemory(base, size, kMemReserve | kMemCommit, 4), 0u);
  return base;
}

bool WaitFor(const std::function<bool()>& condition) {
  const auto end = Clock::now() + kBound;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A decommit of a committed region on one thread and 100 small allocations
// (each checked to read zero) on another, started together. Wait() gives each
// the generous bound to end; Join() waits for both for good, once whatever
// held them up has stopped.
class FreeAndAllocations {
 public:
  FreeAndAllocations(uint32_t freed, uint32_t length)
      : freer_([this, freed, length] {
          uint32_t at = freed, size = length;
          FreeVirtualMemory(at, size, kMemDecommit);
          decommitted_.set_value();
        }),
        allocator_([this] {
          for (int i = 0; i < 100; ++i) {
            const uint32_t block = AllocateSystemMemory(4096, 0);
            if (block && ReadU32(block) == 0) allocations.fetch_add(1);
            FreeSystemMemory(block);
          }
          allocated_.set_value();
        }) {}
  ~FreeAndAllocations() { Join(); }
  FreeAndAllocations(const FreeAndAllocations&) = delete;
  FreeAndAllocations& operator=(const FreeAndAllocations&) = delete;

  void Wait() {
    const auto deadline = Clock::now() + kBound;
    decommitIn = decommitDone_.wait_until(deadline) == std::future_status::ready;
    allocationsIn = allocationsDone_.wait_until(deadline) == std::future_status::ready;
  }
  void Join() {
    if (freer_.joinable()) freer_.join();
    if (allocator_.joinable()) allocator_.join();
  }

  bool decommitIn = false, allocationsIn = false;
  std::atomic<int> allocations{0};

 private:
  std::promise<void> decommitted_, allocated_;
  std::future<void> decommitDone_ = decommitted_.get_future();
  std::future<void> allocationsDone_ = allocated_.get_future();
  std::thread freer_, allocator_;
};

// Three threads copy 1 MiB back to back, so that nearly always some copy is
// in progress. A decommit on another thread still gets in while they go on,
// and so do small allocations on a fourth thread, which queue behind the
// decommit's hold of the allocators' lock.
TEST_F(GuestMemoryGate, DecommitAndAllocationsGetInWhileThreadsCopyBackToBack) {
  constexpr uint32_t kCopy = 1u << 20, kFreed = 0x10000;
  const uint32_t source = CommittedRegion(kCopy);
  const uint32_t freed = CommittedRegion(kFreed);
  ASSERT_TRUE(FillGuest(source, 0x5A, kCopy));
  ASSERT_TRUE(FillGuest(freed, 0x77, kFreed));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> copies{0};
  std::vector<std::thread> copiers;
  for (int i = 0; i < 3; ++i) {
    copiers.emplace_back([&] {
      std::vector<uint8_t> buffer(kCopy);
      while (!stop.load()) {
        if (ReadGuest(source, buffer.data(), kCopy) && buffer[kCopy - 1] == 0x5A) copies.fetch_add(1);
      }
    });
  }
  const bool copying = WaitFor([&] { return copies.load() >= 30; });

  FreeAndAllocations work(freed, kFreed);
  work.Wait();
  // The copies go on after the free, too.
  const uint64_t copiesAfter = copies.load();
  const bool copyingAfter = WaitFor([&] { return copies.load() >= copiesAfter + 3; });

  stop = true;
  for (auto& t : copiers) t.join();
  work.Join();
  ASSERT_TRUE(copying);
  EXPECT_TRUE(work.decommitIn) << "the decommit still waited after 30 s of copies (" << copies.load() << " copies)";
  EXPECT_TRUE(work.allocationsIn) << "allocations still waited after 30 s of copies";
  EXPECT_TRUE(copyingAfter);
  EXPECT_EQ(work.allocations.load(), 100);
  EXPECT_FALSE(IsGuestPageCommitted(freed));
  EXPECT_FALSE(IsGuestRangeCommitted(freed + kFreed - 1, 1));
}

// Whether thread tid of this process is asleep in the kernel ('S': waiting on
// a futex, a sleep or the like), from its /proc status line.
bool ThreadAsleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name = line.rfind(')');  // the state follows the thread's name
  return name != std::string::npos && name + 2 < line.size() && line[name + 2] == 'S';
}

// The same without leaving it to the scheduler: two threads hold the gate in
// turn, and each lets go only once the other holds it too, so some hold is in
// progress at every moment, as with copies back to back. The only other way a
// hold ends is the other thread going to sleep inside its own take of the
// gate: that thread is kept out, and nothing but a decommit asking first keeps
// a shared take out. The holders never look at the decommit itself, so a gate
// that lets new holds past a waiting decommit keeps it out for good, and the
// test fails. The decommit gets in once the hold in progress ends, and the
// allocations queued behind it end too.
TEST_F(GuestMemoryGate, DecommitGetsInBetweenOverlappingHolds) {
  constexpr uint32_t kFreed = 0x10000;
  const uint32_t freed = CommittedRegion(kFreed);
  std::atomic<bool> stop{false};
  std::atomic<int> turn{0};
  std::atomic<uint64_t> holds{0};
  std::atomic<pid_t> tids[2] = {0, 0};
  std::atomic<bool> taking[2] = {false, false};  // between asking for the gate and holding it
  auto relay = [&](int self) {
    const int other = 1 - self;
    tids[self] = gettid();
    while (!stop.load()) {
      if (turn.load() != self) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        continue;
      }
      taking[self] = true;
      GuestReadPin pin;
      taking[self] = false;
      const uint64_t mine = holds.fetch_add(1) + 1;
      turn = other;
      while (holds.load() == mine && !stop.load() && !(taking[other].load() && ThreadAsleep(tids[other].load()))) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  };
  std::thread first(relay, 0), second(relay, 1);
  const bool relaying = WaitFor([&] { return holds.load() >= 100; });

  FreeAndAllocations work(freed, kFreed);
  work.Wait();
  const uint64_t holdsAfter = holds.load();
  const bool relayingAfter = WaitFor([&] { return holds.load() >= holdsAfter + 10; });

  stop = true;
  first.join();
  second.join();
  work.Join();
  ASSERT_TRUE(relaying);
  EXPECT_TRUE(work.decommitIn) << "the decommit still waited after 30 s of holds (" << holds.load() << " holds)";
  EXPECT_TRUE(work.allocationsIn) << "allocations still waited after 30 s of holds";
  EXPECT_TRUE(relayingAfter);
  EXPECT_FALSE(IsGuestPageCommitted(freed));
}

// What the crash report inside a copy sees: the copy faults, and on the same
// thread, with the copy still holding the gate and a decommit waiting for it,
// the report reads guest memory. That read goes through, the copy finishes
// once the report let the faulting page be read again, and then the
// decommit gets in.
struct FaultingCopy {
  uint8_t* faultingPage = nullptr;   // host page the copy faults on
  uint32_t reportWord = 0;           // guest word the report reads
  std::atomic<bool> inReport{false};
  std::atomic<bool> sawUnmapWaiting{false};
  std::atomic<uint32_t> reportRead{0};
};
FaultingCopy g_faulting;

void SleepOneMillisecond() {
  timespec pause{0, 1000000};
  nanosleep(&pause, nullptr);
}

void OnCopyFault(int sig, siginfo_t* info, void*) {
  uint8_t* at = static_cast<uint8_t*>(info->si_addr);
  if (at < g_faulting.faultingPage || at >= g_faulting.faultingPage + kPageSize) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  g_faulting.inReport.store(true);
  // Waits (bounded) until the decommit asks for the gate this thread holds.
  for (int i = 0; i < 30000 && !IsGuestUnmapUnderwayForTests(); ++i) SleepOneMillisecond();
  g_faulting.sawUnmapWaiting.store(IsGuestUnmapUnderwayForTests());
  uint32_t value = 0;
  if (TryRead(g_faulting.reportWord, value)) g_faulting.reportRead.store(value);
  mprotect(g_faulting.faultingPage, kPageSize, PROT_READ | PROT_WRITE);
}

int CopyThatFaultsWithADecommitWaiting() {
  // A read that waits for ever ends the child here, and the test fails.
  alarm(60);
  const uint32_t copied = CommittedRegion(2 * kPageSize);
  const uint32_t freed = CommittedRegion(0x10000);
  if (!copied || !freed || !FillGuest(copied, 0x3C, kPageSize) || !WriteU32(copied + kPageSize, 0xC0FFEE11)) return 10;
  g_faulting.faultingPage = GuestSpan(copied, kPageSize);
  g_faulting.reportWord = copied + kPageSize;
  struct sigaction action {};
  action.sa_sigaction = OnCopyFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  // Committed as far as the page map knows, but the host page faults.
  if (mprotect(g_faulting.faultingPage, kPageSize, PROT_NONE) != 0) return 11;

  std::thread freer([&] {
    while (!g_faulting.inReport.load()) SleepOneMillisecond();
    uint32_t at = freed, length = 0x10000;
    FreeVirtualMemory(at, length, kMemDecommit);
  });
  std::vector<uint8_t> out(kPageSize);
  const bool copiedOk = ReadGuest(copied, out.data(), kPageSize);
  freer.join();
  if (!g_faulting.sawUnmapWaiting.load()) return 12;
  if (g_faulting.reportRead.load() != 0xC0FFEE11) return 13;
  if (!copiedOk || out[0] != 0x3C || out[kPageSize - 1] != 0x3C) return 14;
  if (IsGuestPageCommitted(freed)) return 15;
  return 0;
}

TEST_F(GuestMemoryGate, CrashReportInsideACopyReadsWhileADecommitWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(CopyThatFaultsWithADecommitWaiting()), ::testing::ExitedWithCode(0), "");
}

// Pins and copies on one thread nest, as the mixer reads samples under its
// pin: a read under the thread's own pin never waits, even with a decommit
// waiting for that pin, and the decommit gets in once the pin is let go.
int ReadUnderOwnPinWithADecommitWaiting() {
  // A read that waits for ever ends the child here, and the test fails.
  alarm(60);
  const uint32_t kept = CommittedRegion(kPageSize);
  const uint32_t freed = CommittedRegion(0x10000);
  if (!kept || !freed || !WriteU32(kept, 0x1234ABCD)) return 10;
  std::promise<void> decommitted;
  auto decommitDone = decommitted.get_future();
  std::thread freer;
  uint32_t read = 0, readNested = 0;
  bool doneUnderPin = true;
  {
    GuestReadPin pin;
    freer = std::thread([&] {
      uint32_t at = freed, length = 0x10000;
      FreeVirtualMemory(at, length, kMemDecommit);
      decommitted.set_value();
    });
    if (!WaitFor([] { return IsGuestUnmapUnderwayForTests(); })) return 11;
    if (!TryRead(kept, read)) return 12;
    GuestReadPin inner;  // a second pin on the same thread
    if (!TryRead(kept, readNested)) return 13;
    doneUnderPin = decommitDone.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }
  const bool decommitIn = decommitDone.wait_for(kBound) == std::future_status::ready;
  freer.join();
  if (read != 0x1234ABCD || readNested != 0x1234ABCD) return 14;
  if (doneUnderPin) return 15;  // the decommit went on while a pin was held
  if (!decommitIn || IsGuestPageCommitted(freed)) return 16;
  return 0;
}

TEST_F(GuestMemoryGate, ReadUnderOwnPinGoesThroughWhileADecommitWaits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ReadUnderOwnPinWithADecommitWaiting()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
