/*
 * Atomic word operations and a linked list with a packed 64-bit header are driven through the
 * kernel exports, first on one thread for exact results, then on eight threads for lost updates.
 * Ordinals 51 to 55 act on a plain word; 56, 57 and 58 flush, pop and push the list. Threads share
 * the guest words under test but each has its own context and stack. Totals are read only after
 * every thread has been joined.
 */
#include "kernel/Interlocked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/kernel/RtlExportHarness.h"

namespace {

using kestrel_test::CallExport;
using kestrel_test::ExportTest;

constexpr int kThreads = 8;

class InterlockedTest : public ExportTest {
 protected:
  static constexpr uint32_t kStacks = 0x00300000;
  void SetUp() override {
    ExportTest::SetUp();
    ASSERT_TRUE(kernel::CommitGuestPages(kStacks, kThreads * 0x1000));
  }
  // Each thread runs guest calls on its own stack.
  X86Context ThreadContext(int i) {
    X86Context c;
    // Each thread owns one 0x1000-byte page and starts 0x40 bytes below its end, so thread 0 gets
    // 0x00300FC0. The fixture commits exactly kThreads pages, so an index of kThreads or more
    // would leave the area.
    c.esp = kStacks + (i + 1) * 0x1000 - 0x40;
    return c;
  }
  // The layout must match the guest's eight bytes: next in bits 0 to 31, depth in 32 to 47,
  // sequence in 48 to 63. The raw list code below shifts by the same amounts.
  struct Header { uint32_t next; uint16_t depth; uint16_t sequence; };
  Header ReadHeader(uint32_t h) {
    Header v{};
    EXPECT_TRUE(kernel::TryRead(h, v));
    return v;
  }
};

TEST_F(InterlockedTest, SingleThreadSemantics) {
  const uint32_t w = kArea;
  kernel::WriteU32(w, 5);
  auto r = Call(53, {}, w);
  EXPECT_EQ(r.eax, 6u);
  // Only the return address is popped. The compare-exchange below passes one value in the braces
  // and pops 8, so values after the braces take no stack space.
  EXPECT_EQ(r.popped, 4u);
  EXPECT_EQ(Call(52, {}, w).eax, 5u);
  EXPECT_EQ(Call(54, {}, w, 9).eax, 5u);
  EXPECT_EQ(kernel::ReadU32(w), 9u);
  // Exchange-add returns the value from before the addition. Adding 0xFFFFFFFF wraps, which makes
  // it a subtraction of one: 9 becomes 8.
  EXPECT_EQ(Call(55, {}, w, 0xFFFFFFFF).eax, 9u);
  EXPECT_EQ(kernel::ReadU32(w), 8u);
  r = Call(51, {8}, w, 100);  // matches: stored
  EXPECT_EQ(r.eax, 8u);
  EXPECT_EQ(r.popped, 8u);
  EXPECT_EQ(kernel::ReadU32(w), 100u);
  // The return value is the old word whether or not the store happened, so a caller learns of
  // success by comparing it with the value it expected.
  EXPECT_EQ(Call(51, {8}, w, 200).eax, 100u);  // differs: kept
  EXPECT_EQ(kernel::ReadU32(w), 100u);
  kernel::WriteU32(w, 0);
  // Decrementing zero wraps to the largest 32-bit value instead of stopping.
  EXPECT_EQ(Call(52, {}, w).eax, 0xFFFFFFFFu);
  // A bad address does nothing and gives 0.
  EXPECT_EQ(Call(53, {}, 0xFFFFFFFE).eax, 0u);
  EXPECT_EQ(Call(53, {}, 0x00500000).eax, 0u);
}

TEST_F(InterlockedTest, SListSingleThread) {
  const uint32_t h = kArea, e1 = kArea + 0x100, e2 = kArea + 0x200;
  kernel::WriteU64(h, 0);
  EXPECT_EQ(Call(57, {}, h).eax, 0u);  // empty: nothing changes
  EXPECT_EQ(kernel::ReadU64(h), 0u);
  EXPECT_EQ(Call(58, {}, h, e1).eax, 0u);
  EXPECT_EQ(Call(58, {}, h, e2).eax, e1);
  Header v = ReadHeader(h);
  EXPECT_EQ(v.next, e2);
  EXPECT_EQ(v.depth, 2);
  // Pushes and successful pops each add one to the sequence: two pushes give 2, the pop gives 3
  // and the next push 4. An empty pop leaves it alone.
  EXPECT_EQ(v.sequence, 2);
  EXPECT_EQ(kernel::ReadU32(e2), e1);
  EXPECT_EQ(Call(57, {}, h).eax, e2);
  v = ReadHeader(h);
  EXPECT_EQ(v.next, e1);
  EXPECT_EQ(v.depth, 1);
  EXPECT_EQ(v.sequence, 3);
  Call(58, {}, h, e2);
  EXPECT_EQ(Call(56, {}, h).eax, e2);
  v = ReadHeader(h);
  EXPECT_EQ(v.next, 0u);
  EXPECT_EQ(v.depth, 0);
  EXPECT_EQ(v.sequence, 4);  // flush keeps the sequence
  EXPECT_EQ(Call(57, {}, h).eax, 0u);
  EXPECT_EQ(ReadHeader(h).sequence, 4);
}

TEST_F(InterlockedTest, EightThreadsCountExactly) {
  const uint32_t w = kArea, cas = kArea + 4;
  kernel::WriteU32(w, 0);
  kernel::WriteU32(cas, 0);
  constexpr int kRounds = 50000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=, this] {
      X86Context c = ThreadContext(t);
      for (int i = 0; i < kRounds; ++i) {
        CallExport(c, 53, {}, w);
        CallExport(c, 55, {}, w, 2);
        // One round adds 1, adds 2 and takes 1 away, a net gain of 2. Eight threads times 50000
        // rounds must therefore leave 800000 in w, and 400000 in cas.
        CallExport(c, 52, {}, w);
        // A compare-exchange increment loop.
        for (;;) {
          const uint32_t old = kernel::ReadU32(cas);
          // Getting old back means this thread's store took effect. Another value means a
          // different thread changed the word after the read, so the loop reads again and retries.
          if (CallExport(c, 51, {old}, cas, old + 1).eax == old) break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kernel::ReadU32(w), uint32_t{kThreads} * kRounds * 2);
  EXPECT_EQ(kernel::ReadU32(cas), uint32_t{kThreads} * kRounds);
}

// Half the threads use the exports, the other half change the header with a
// raw 64-bit compare-and-swap, as translated lock cmpxchg8b code does. Every
// entry is held by at most one thread at a time and none is lost.
TEST_F(InterlockedTest, SListStaysExactUnderMixedHammering) {
  const uint32_t h = kArea;
  constexpr uint32_t kEntries = 512;
  const uint32_t entries = kArea + 0x1000;
  kernel::WriteU64(h, 0);
  for (uint32_t i = 0; i < kEntries; ++i) kernel::GuestSListPush(h, entries + 16 * i);
  // One flag per entry, 1 while some thread has it off the list. The index is the entry's offset
  // from entries divided by its 16-byte spacing.
  std::unique_ptr<std::atomic<int>[]> held(new std::atomic<int>[kEntries]);
  for (uint32_t i = 0; i < kEntries; ++i) held[i] = 0;
  std::atomic<int> errors{0};
  uint64_t* header = reinterpret_cast<uint64_t*>(kernel::GuestSpan(h, 8));
  ASSERT_NE(header, nullptr);

  auto rawPop = [&]() -> uint32_t {
    uint64_t old = __atomic_load_n(header, __ATOMIC_SEQ_CST);
    for (;;) {
      const uint32_t first = static_cast<uint32_t>(old);
      if (!first) return 0;
      // Another thread may already have popped first and relinked it, so this next can be stale.
      // That is harmless because the changed sequence makes the exchange below fail, and the
      // failure reloads old for another try.
      const uint64_t next = kernel::ReadU32(first);
      // The shift by 32 also brings down the sequence, so the mask strips it and keeps a wrapped
      // count within its 16 bits.
      const uint64_t depth = ((old >> 32) - 1) & 0xFFFF, sequence = ((old >> 48) + 1) & 0xFFFF;
      if (__atomic_compare_exchange_n(header, &old, next | depth << 32 | sequence << 48, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST))
        return first;
    }
  };
  auto rawPush = [&](uint32_t entry) {
    uint64_t old = __atomic_load_n(header, __ATOMIC_SEQ_CST);
    for (;;) {
      // The link is written before the exchange publishes the entry, and again on every retry,
      // since old then holds a newer first entry.
      kernel::WriteU32(entry, static_cast<uint32_t>(old));
      const uint64_t depth = ((old >> 32) + 1) & 0xFFFF, sequence = ((old >> 48) + 1) & 0xFFFF;
      if (__atomic_compare_exchange_n(header, &old, entry | depth << 32 | sequence << 48, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST))
        return;
    }
  };

  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      X86Context c = ThreadContext(t);
      const bool raw = t % 2 == 1;
      uint32_t mine[4];
      for (int i = 0; i < kRounds; ++i) {
        int count = 0;
        for (int k = 0; k < 4; ++k) {
          const uint32_t e = raw ? rawPop() : CallExport(c, 57, {}, h).eax;
          if (!e) break;
          // A previous value of 1 means two threads hold the same entry at once.
          if (held[(e - entries) / 16].exchange(1) != 0) errors.fetch_add(1);
          mine[count++] = e;
        }
        for (int k = 0; k < count; ++k) {
          // The flag is cleared before the push. Once pushed, the entry can be popped by another
          // thread at once, and a late clear would count a false error or wipe that thread's mark.
          held[(mine[k] - entries) / 16].store(0);
          if (raw) rawPush(mine[k]);
          else CallExport(c, 58, {}, h, mine[k]);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(ReadHeader(h).depth, kEntries);
  // Every entry is on the list exactly once.
  std::vector<int> seen(kEntries, 0);
  uint32_t count = 0;
  // The bound on count ends the walk if the list has become a cycle; it would then finish above
  // kEntries and fail the check below.
  for (uint32_t e = ReadHeader(h).next; e && count <= kEntries; e = kernel::ReadU32(e), ++count) seen[(e - entries) / 16]++;
  EXPECT_EQ(count, kEntries);
  for (uint32_t i = 0; i < kEntries; ++i) ASSERT_EQ(seen[i], 1) << i;
  // Draining through the export leaves Depth 0.
  X86Context c = ThreadContext(0);
  uint32_t popped = 0;
  while (CallExport(c, 57, {}, h).eax) ++popped;
  EXPECT_EQ(popped, kEntries);
  EXPECT_EQ(ReadHeader(h).depth, 0);
  EXPECT_EQ(ReadHeader(h).next, 0u);
}

}  // namespace
