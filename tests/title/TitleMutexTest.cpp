/*
 * Checks that the six hook entries from slot 133 on hold one title mutex while their routine runs.
 * Fakes behind the import slots look at the lock from inside, and the tests cover contention
 * between threads, release when an exception crosses the routine, and the trap when one thread
 * takes it twice.
 */
#include "title/TitleMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "kernel/GuestMemory.h"
#include "tests/fixtures/NoCoreFile.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::ImportSlot;
using titletest::TitleFixture;

// Slots and routines run in parallel: slot 134, for example, hands over to 0x263E57.
constexpr size_t kFirstLockedSlot = 133;
constexpr uint32_t kLockedRoutines[] = {0x263E34, 0x263E57, 0x263EDF, 0x263F3D, 0x264273, 0x264420};

// Calls hook-table slot `slot` on a register file of its own whose stack
// holds one argument and a return address below `stackTop`.
void CallSlotOn(size_t slot, uint32_t stackTop) {
  X86Context ctx;
  // The return address lies at esp and the argument at esp + 4, so a stack top of 0xF0000 enters
  // with esp at 0xEFFF8 and must return to 0xF0000.
  ctx.esp = stackTop - 8;
  kernel::WriteU32(ctx.esp, fixtures::kReturnAddress);
  kernel::WriteU32(ctx.esp + 4, 0);
  guest::HookTableEntries()[slot](ctx, GuestMemoryBase);
  EXPECT_EQ(ctx.esp, stackTop - 8 + 4 + 4);  // the routine's ret 4
}

class TitleMutexTest : public TitleFixture {};

TEST_F(TitleMutexTest, LockedEntriesSerialiseTheirRoutinesAcrossThreads) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> runs{0};
  for (const uint32_t routine : kLockedRoutines) {
    h.SetImport(ImportSlot(routine), [&](X86Context& ctx, uint8_t*) {
      EXPECT_TRUE(title::TitleMutexHeldHere());
      // A previous count other than 0 means another thread is inside; the sleep widens the window
      // in which that would show.
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      inside.fetch_sub(1);
      runs.fetch_add(1);
      fixtures::ReturnFromGuestRoutine(ctx, 0, 1);
    });
  }
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    // Stack tops are 0x4000 apart, so the threads never share guest stack memory.
    threads.emplace_back([t] {
      for (int round = 0; round < 5; ++round)
        for (size_t i = 0; i < 6; ++i) CallSlotOn(kFirstLockedSlot + i, 0x000F0000 - 0x4000 * t);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), 4 * 5 * 6);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_FALSE(title::TitleMutexHeldHere());
}

TEST_F(TitleMutexTest, AnExceptionCrossingTheRoutineReleasesTheLock) {
  h.SetImport(ImportSlot(0x263E57),
              fixtures::GuestFunction([](X86Context&, uint8_t*) { throw std::runtime_error("guest unwind"); }));
  EXPECT_THROW(CallSlotOn(134, 0x000F0000), std::runtime_error);
  EXPECT_FALSE(title::TitleMutexHeldHere());
  // The check above speaks for this thread; taking the mutex shows that it is really free.
  ASSERT_TRUE(title::TitleMutex().try_lock());
  title::TitleMutex().unlock();
}

TEST_F(TitleMutexTest, TakingItAgainOnOneThreadTrapsInsteadOfHanging) {
  // This style runs the test binary afresh for the dying child instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  h.SetImport(ImportSlot(0x263E34), fixtures::GuestFunction([](X86Context& ctx, uint8_t*) {
    // The title's routine reaching another locked routine on the same thread.
    CallSlotOn(135, ctx.esp - 0x100);
    fixtures::ReturnFromGuestRoutine(ctx, 0, 1);
  }));
  // If the second entry were let through, this fake would return normally and the child would
  // survive, failing the death test.
  h.SetImport(ImportSlot(0x263EDF),
              fixtures::GuestFunction([](X86Context& ctx, uint8_t*) { fixtures::ReturnFromGuestRoutine(ctx, 0, 1); }));
  EXPECT_DEATH(
      {
        fixtures::NoCoreFile();
        CallSlotOn(133, 0x000F0000);
      },
      "title mutex taken again on the thread that holds it");
}

}  // namespace
