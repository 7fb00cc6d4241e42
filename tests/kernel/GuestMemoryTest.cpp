/*
 * Checks the guest memory layer: the mirrored RAM windows, the bounded copy helpers, and the
 * contiguous, pool, kernel stack and virtual allocators that hand out parts of the guest space.
 * The fixture resets that space before each of its tests, so exact addresses can be expected, and
 * rows of an allocator table build on what earlier rows left claimed. Refusals show as 0, false or
 * a status code, and for contiguous memory also as a log line. The closing tests run threads
 * against each other, first on pool blocks and then with copies racing decommits.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <random>
#include <thread>
#include <vector>

#include "kernel/GuestMemory.h"
#include "kernel/GuestMemoryState.h"
#include "kernel/VirtualMemory.h"
#include "tests/fixtures/NoCoreFile.h"
#include "tests/kernel/GuestFixture.h"
#include "tests/kernel/LogCapture.h"

namespace {

using kestrel_test::GuestSpaceTest;
using kestrel_test::LogCapture;
using namespace kernel;

using GuestMemory = GuestSpaceTest;

// A range that isn't wholly committed has no host span and counts as not zero, so a missing commit
// can't pass for cleared memory.
bool AllZero(uint32_t address, uint32_t size) {
  const uint8_t* p = GuestSpan(address, size);
  if (!p) return false;
  for (uint32_t i = 0; i < size; ++i) {
    if (p[i]) return false;
  }
  return true;
}

TEST_F(GuestMemory, RamWindowsMirrorEachOtherBothWays) {
  uint8_t* base = GetGuestSpaceBase();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base, GuestMemoryBase);
  EXPECT_TRUE(ReserveGuestSpace());  // a second reservation shares the first
  EXPECT_EQ(GetGuestSpaceBase(), base);
  // The first word, one inside, and the last word of the window.
  for (uint32_t offset : {0u, 0x1234u, kRamSize - 4}) {
    // Raw host pointers on purpose: the helpers turn both windows into one host address, so they
    // could not show that the two mappings share their bytes. Volatile makes each access really
    // happen.
    volatile uint32_t* low = reinterpret_cast<volatile uint32_t*>(base + kRamBase + offset);
    volatile uint32_t* high = reinterpret_cast<volatile uint32_t*>(base + kRamMirrorBase + offset);
    *low = 0xA5A50000 + offset;
    // To the compiler these are two unrelated addresses. The fence keeps the store ahead of the
    // load through the other window.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    EXPECT_EQ(*high, 0xA5A50000 + offset);
    *high = 0x5A5A0000 + offset;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    EXPECT_EQ(*low, 0x5A5A0000 + offset);
  }
  // The helpers view both windows through one host address.
  ASSERT_TRUE(WriteU32(kRamMirrorBase + 0x40, 0xCAFEF00D));
  EXPECT_EQ(ReadU32(kRamBase + 0x40), 0xCAFEF00Du);
  EXPECT_EQ(GuestSpan(kRamMirrorBase + 0x40, 4), GuestSpan(kRamBase + 0x40, 4));
  EXPECT_TRUE(IsGuestPageCommitted(kRamBase));
  EXPECT_TRUE(IsGuestPageCommitted(kRamMirrorBase + kRamSize - 1));
  EXPECT_FALSE(IsGuestPageCommitted(kRamBase + kRamSize));
}

// The size has 64 bits so that a row can ask for 4 GB, which a 32-bit size would turn into 0.
struct RangeCase {
  const char* name;
  uint32_t address;
  uint64_t size;
  bool ok;
};

TEST_F(GuestMemory, BoundedHelpersRefuseRangesOutsideCommittedSpace) {
  ASSERT_TRUE(CommitGuestPages(0x00200000, 0x2000));
  // The committed pages end at 0x00202000. Four bytes at 0x00200FFE end at 0x00201002, inside the
  // second page, but four at 0x00201FFE end at 0x00202002 and are refused whole. Eight bytes at
  // 0xFFFFFFFC end at 0x100000004, which would look like 4 if cut to 32 bits.
  const RangeCase cases[] = {
      {"inside one page", 0x00200010, 16, true},
      {"across two committed pages", 0x00200FFE, 4, true},
      {"tail on an uncommitted page", 0x00201FFE, 4, false},
      {"uncommitted", 0x00300000, 4, false},
      {"page zero", 0, 4, false},
      {"empty range at a good address", 0x00200000, 0, true},
      {"end of RAM window", kRamBase + kRamSize - 4, 4, true},
      {"past end of RAM window", kRamBase + kRamSize - 2, 4, false},
      {"wraps past 4 GB", 0xFFFFFFFC, 8, false},
      {"size beyond 4 GB", kRamBase, 1ull << 32, false},
      {"last byte of the space", 0xFFFFFFFF, 1, false},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GuestSpan(c.address, c.size) != nullptr, c.ok);
    // Capped so that the 4 GB row needs no such buffer. That row skips the two copies and tests
    // only the span and the fill, which take no host buffer.
    std::vector<uint8_t> buffer(std::min<uint64_t>(c.size, 64));
    if (c.size <= 64) {
      EXPECT_EQ(ReadGuest(c.address, buffer.data(), c.size), c.ok);
      EXPECT_EQ(WriteGuest(c.address, buffer.data(), c.size), c.ok);
    }
    EXPECT_EQ(FillGuest(c.address, 0, c.size), c.ok);
  }
  uint32_t value = 7;
  // A refused read leaves the caller's variable alone, while ReadU32, which can't report failure,
  // gives 0.
  EXPECT_FALSE(TryRead(0xFFFFFFFE, value));
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(ReadU32(0x00300000), 0u);
  EXPECT_FALSE(WriteU32(0x00300000, 1));
  EXPECT_FALSE(CommitGuestPages(0xFFFFF000, 0x2000));  // would end past 4 GB
}

TEST_F(GuestMemory, MoveGuestHandlesOverlapAndRefusesBadRanges) {
  uint32_t a = AllocateSystemMemory(64, 0);
  for (uint8_t i = 0; i < 16; ++i) WriteU8(a + i, i);
  // The destination starts 4 bytes into the source. A plain forward copy would overwrite bytes 4
  // to 7 before reading them and repeat 0 to 3 throughout.
  ASSERT_TRUE(MoveGuest(a + 4, a, 12));
  for (uint8_t i = 0; i < 12; ++i) EXPECT_EQ(ReadU8(a + 4 + i), i);
  // A bad source first, then a bad destination: both ranges are checked.
  EXPECT_FALSE(MoveGuest(a, 0x00300000, 4));
  EXPECT_FALSE(MoveGuest(0x00300000, a, 4));
}

// Claimed is the block size the allocator reports afterwards, in whole pages; it isn't compared
// when the request fails.
struct ContiguousCase {
  const char* name;
  uint32_t size, lowest, highest, alignment;
  uint32_t expected;  // 0 = failure
  uint32_t claimed;
};

TEST_F(GuestMemory, ContiguousAllocatorCases) {
  // The rows run in order without frees. The first three fill 0x80100000 to 0x80103FFF, and the 64
  // KB alignment then skips to 0x80110000. Alignment 0x3000 becomes 0x4000, and 0x80104000, in the
  // gap left behind, already fits it. Rounding 0xFFFFFFFF up to pages in 32 bits would wrap to 0,
  // so that request has to fail before it looks tiny.
  const ContiguousCase cases[] = {
      {"first block", 0, 0, 0xFFFFFFFF, 0, 0x80100000, 0x1000},
      {"next block", 1, 0, 0xFFFFFFFF, 0, 0x80101000, 0x1000},
      {"rounded up to pages", 0x1001, 0, 0xFFFFFFFF, 0, 0x80102000, 0x2000},
      {"aligned to 64 KB", 0x1000, 0, 0xFFFFFFFF, 0x10000, 0x80110000, 0x1000},
      {"alignment 0x3000 raised to a power of two", 0x1000, 0, 0xFFFFFFFF, 0x3000, 0x80104000, 0x1000},
      {"lowest bound", 0x1000, 0x02000000, 0xFFFFFFFF, 0, 0x82000000, 0x1000},
      {"lowest given as window address", 0x1000, 0x83000000, 0xFFFFFFFF, 0, 0x83000000, 0x1000},
      {"below the first MB is never handed out", 0x1000, 0, 0xFFFFF, 0, 0, 0},
      {"larger than RAM", 0x05000000, 0, 0xFFFFFFFF, 0, 0, 0},
      {"huge size does not wrap to a tiny block", 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0, 0},
  };
  for (const ContiguousCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, so the last line can only come from this row's request.
    LogCapture log;
    uint32_t a = AllocateContiguousMemory(c.size, c.lowest, c.highest, c.alignment);
    EXPECT_EQ(a, c.expected);
    if (a) {
      EXPECT_EQ(QueryAllocationSize(a), c.claimed);
    } else {
      ASSERT_FALSE(log.Lines().empty());
      EXPECT_EQ(log.Lines().back().level, 3);
      EXPECT_EQ(log.Lines().back().text.rfind("memory: contiguous allocation of ", 0), 0u);
    }
  }
}

TEST_F(GuestMemory, ContiguousFailureLineNamesRequest) {
  LogCapture log;
  // The highest address ends just below the first MB, which is never handed out, so this fails
  // even on an empty space. The line prints hex and shows the alignment of 0 as the page size in
  // effect.
  AllocateContiguousMemory(0x1000, 0, 0xFFFFF, 0);
  EXPECT_TRUE(log.Contains(3, "memory: contiguous allocation of 1000 bytes failed (0..FFFFF align 1000), 0 KB in use"));
}

TEST_F(GuestMemory, ReusedBlocksReadAsZero) {
  uint32_t c = AllocateContiguousMemory(0x2000, 0, 0xFFFFFFFF, 0);
  ASSERT_TRUE(FillGuest(c, 0xEE, 0x2000));
  FreeContiguousMemory(c);
  // Getting the same address back is asserted first; zeros in a different block would say nothing
  // about reuse.
  ASSERT_EQ(AllocateContiguousMemory(0x2000, 0, 0xFFFFFFFF, 0), c);
  EXPECT_TRUE(AllZero(c, 0x2000));

  uint32_t p = AllocateSystemMemory(100, 0);
  ASSERT_TRUE(FillGuest(p, 0xEE, 100));
  FreeSystemMemory(p);
  ASSERT_EQ(AllocateSystemMemory(100, 0), p);
  // 100 bytes occupy 112 once rounded up to 16, and the padding must be cleared too.
  EXPECT_TRUE(AllZero(p, 112));

  uint32_t base = 0, size = 0x10000;
  ASSERT_EQ(AllocateVirtualMemory(base, size, kMemReserve | kMemCommit, 4), 0u);
  ASSERT_TRUE(FillGuest(base, 0xEE, size));
  // The calls write the range they used back into their arguments, so copies keep base and size
  // intact.
  uint32_t b = base, s = 0x1000;
  ASSERT_EQ(FreeVirtualMemory(b, s, kMemDecommit), 0u);
  EXPECT_FALSE(IsGuestPageCommitted(base));
  EXPECT_TRUE(IsGuestPageCommitted(base + 0x1000));
  b = base, s = 0x1000;
  ASSERT_EQ(AllocateVirtualMemory(b, s, kMemCommit, 4), 0u);
  EXPECT_TRUE(AllZero(base, 0x1000));
  // Only the decommitted page was cleared; the page after it keeps its old fill.
  EXPECT_EQ(ReadU8(base + 0x1000), 0xEE);
}

struct PoolCase {
  const char* name;
  uint32_t size, alignment;
  uint32_t expectedSize;  // 0 = failure
  uint32_t alignmentCheck;
};

TEST_F(GuestMemory, PoolAllocatorCases) {
  // The pool spans 0x10000000 bytes, so 0x10000001 is one too many. 0xFFFFFFF8 rounded up to 16
  // would wrap to 0 in 32 bits and must not come back as a small block. Alignment 0x30 is raised
  // to 0x40.
  const PoolCase cases[] = {
      {"one byte is 16", 1, 0, 16, 16},
      {"zero bytes is 16", 0, 0, 16, 16},
      {"17 bytes is 32", 17, 0, 32, 16},
      {"page aligned", 10, 0x1000, 16, 0x1000},
      {"non power of two alignment", 10, 0x30, 16, 0x40},
      {"whole pool is too big", 0x10000001, 0, 0, 0},
      {"wrapping size fails", 0xFFFFFFF8, 0, 0, 0},
  };
  for (const PoolCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t a = AllocateSystemMemory(c.size, c.alignment);
    // Leaves before the modulo below, since the failing rows have an alignment check of 0.
    if (c.expectedSize == 0) {
      EXPECT_EQ(a, 0u);
      continue;
    }
    ASSERT_NE(a, 0u);
    EXPECT_GE(a, 0xB0000000u);
    EXPECT_LT(a, 0xC0000000u);
    EXPECT_EQ(a % c.alignmentCheck, 0u);
    EXPECT_EQ(QueryAllocationSize(a), c.expectedSize);
    EXPECT_TRUE(IsGuestRangeCommitted(a, c.expectedSize));
  }
  uint32_t first = AllocateSystemMemory(1, 0);
  FreeSystemMemory(first + 16);  // not a block start: ignored
  EXPECT_EQ(QueryAllocationSize(first), 16u);
}

TEST_F(GuestMemory, KernelStackHasUncommittedGuard) {
  // The returned address is the top, as stacks grow down. The reservation starts at 0xD0000000
  // with a 64 KB guard, then the 64 KB stack, which puts the top at 0xD0020000.
  uint32_t top = CreateKernelStack(0x10000);
  EXPECT_EQ(top, 0xD0020000u);
  EXPECT_FALSE(IsGuestPageCommitted(0xD0000000));
  EXPECT_FALSE(IsGuestPageCommitted(0xD000FFFF));
  EXPECT_TRUE(IsGuestRangeCommitted(0xD0010000, 0x10000));
  // 0x18000 is rounded up to 0x20000. With its own 0x10000 guard on top of the first reservation,
  // the stack ends at 0xD0050000.
  uint32_t second = CreateKernelStack(0x18000);
  EXPECT_EQ(second, 0xD0020000u + 0x10000 + 0x20000);
  DeleteKernelStack(top);
  EXPECT_FALSE(IsGuestPageCommitted(0xD0010000));
  EXPECT_EQ(CreateKernelStack(1), 0xD0020000u);  // the freed reservation is reused
  DeleteKernelStack(0x12345678);                 // unknown: ignored
  EXPECT_EQ(CreateKernelStack(0xFFFFFFFF), 0u);  // larger than the stack range
}

TEST_F(GuestMemory, TouchingStackGuardKillsProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        uint32_t top = CreateKernelStack(0x10000);
        volatile uint8_t* guard = GuestMemoryBase + (top - 0x10001);
        *guard = 1;
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

// Base and size go in and come back changed, so each row has expected values for both. They count
// only when the status is 0.
struct VirtualCase {
  const char* name;
  uint32_t base, size, type;
  uint32_t status;
  uint32_t expectedBase, expectedSize;
};

TEST_F(GuestMemory, VirtualMemoryCases) {
  // Applied in order on one fresh space.
  const VirtualCase cases[] = {
      {"size zero", 0, 0, kMemReserve, 0xC000000D, 0, 0},
      {"reserve one byte", 0, 1, kMemReserve, 0, 0x10000, 0x10000},
      {"reserve and commit 0x1234", 0, 0x1234, kMemReserve | kMemCommit, 0, 0x20000, 0x10000},
      {"top down", 0, 0x10000, kMemReserve | kMemTopDown, 0, 0x7FFD0000, 0x10000},
      {"reserve at a base", 0x00401234, 0x100, kMemReserve, 0, 0x00400000, 0x10000},
      {"reserve inside an existing region", 0x00408000, 0x100, kMemReserve, 0xC0000018, 0, 0},
      {"reserve overrunning the user range", 0x7FFF0000, 0x10000, kMemReserve, 0xC0000018, 0, 0},
      {"reserve wrapping past 4 GB", 0x00500000, 0xFFFFFFF0, kMemReserve, 0xC0000018, 0, 0},
      {"commit outside every region", 0x00600000, 0x1000, kMemCommit, 0xC0000045, 0, 0},
      {"commit a page inside a region", 0x00401010, 0x10, kMemCommit, 0, 0x00401000, 0x1000},
      {"commit past the region end", 0x0040F000, 0x2000, kMemCommit, 0xC0000018, 0, 0},
      {"huge request", 0, 0xFFFFFFFF, kMemReserve, 0xC0000017, 0, 0},
      {"neither bit does nothing", 0x00401000, 0x1000, 0, 0, 0x00401000, 0x1000},
  };
  for (const VirtualCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t base = c.base, size = c.size;
    EXPECT_EQ(AllocateVirtualMemory(base, size, c.type, 4), c.status);
    if (c.status == 0) {
      EXPECT_EQ(base, c.expectedBase);
      EXPECT_EQ(size, c.expectedSize);
    } else {
      // A refused request must leave the caller's base and size as they were.
      EXPECT_EQ(base, c.base);
      EXPECT_EQ(size, c.size);
    }
  }
  EXPECT_TRUE(AllZero(0x20000, 0x10000));
  EXPECT_TRUE(IsGuestPageCommitted(0x00401000));
  EXPECT_FALSE(IsGuestPageCommitted(0x00402000));

  MemoryBasicInformation info{};
  // An address inside a page is rounded down to it. The run stops after one page because the next
  // is reserved but not committed.
  ASSERT_TRUE(QueryVirtualMemory(0x00401800, info));
  EXPECT_EQ(info.baseAddress, 0x00401000u);
  EXPECT_EQ(info.allocationBase, 0x00400000u);
  EXPECT_EQ(info.regionSize, 0x1000u);
  EXPECT_EQ(info.state, 0x1000u);
  ASSERT_TRUE(QueryVirtualMemory(0x00402000, info));
  // The rest of the region in the same state: 0x00410000 less 0x00402000.
  EXPECT_EQ(info.regionSize, 0xE000u);
  EXPECT_EQ(info.state, 0x2000u);
  EXPECT_EQ(info.protect, 0u);
  ASSERT_TRUE(QueryVirtualMemory(0x00300000, info));
  EXPECT_EQ(info.state, 0x10000u);
  // A free run reaches up to the next region, here from 0x00300000 to 0x00400000.
  EXPECT_EQ(info.regionSize, 0x00100000u);
  EXPECT_FALSE(QueryVirtualMemory(0x7FFE0000, info));
  EXPECT_FALSE(QueryVirtualMemory(0xB0000000, info));
  // Counts from the address given to the region's end, not the whole region.
  EXPECT_EQ(QueryAllocationSize(0x00408000), 0x8000u);

  // Release from the middle frees the whole region.
  uint32_t base = 0x00408000, size = 0;
  EXPECT_EQ(FreeVirtualMemory(base, size, kMemRelease), 0u);
  EXPECT_EQ(base, 0x00400000u);
  EXPECT_EQ(size, 0x10000u);
  EXPECT_FALSE(IsGuestPageCommitted(0x00401000));
  // The release moved base to the region's start, so it is set again. With the region gone the
  // same call is now refused.
  base = 0x00408000;
  EXPECT_EQ(FreeVirtualMemory(base, size, kMemRelease), 0xC000009Fu);
  // Reserving the same range again succeeds only if the release gave back all of it.
  uint32_t again = 0x00400000, againSize = 0x10000;
  EXPECT_EQ(AllocateVirtualMemory(again, againSize, kMemReserve, 4), 0u);
}

TEST_F(GuestMemory, DecommitStopsAtItsRegionEnd) {
  uint32_t a = 0x00400000, aSize = 0x10000, b = 0x00410000, bSize = 0x10000;
  ASSERT_EQ(AllocateVirtualMemory(a, aSize, kMemReserve | kMemCommit, 4), 0u);
  ASSERT_EQ(AllocateVirtualMemory(b, bSize, kMemReserve | kMemCommit, 4), 0u);
  ASSERT_TRUE(WriteU32(0x00410000, 0x1234));
  // The request would run to 0x00412000, into the second region. It is cut at 0x00410000, and the
  // size written back is the single page really decommitted.
  uint32_t base = 0x0040F000, size = 0x3000;
  ASSERT_EQ(FreeVirtualMemory(base, size, kMemDecommit), 0u);
  EXPECT_EQ(size, 0x1000u);
  EXPECT_FALSE(IsGuestPageCommitted(0x0040F000));
  EXPECT_EQ(ReadU32(0x00410000), 0x1234u);  // the neighbour keeps its data
}

TEST_F(GuestMemory, ImageRegionIsCommittedAndStatisticsAddUp) {
  ASSERT_TRUE(ReserveImageRegion(0x00010000, 0x23456));
  // 0x23456 bytes are rounded up to 0x30000, so the image ends at 0x00040000, where the next
  // reservation starts.
  EXPECT_TRUE(IsGuestRangeCommitted(0x10000, 0x30000));
  EXPECT_FALSE(ReserveImageRegion(0x7FFF0000, 0x20000));
  uint32_t base = 0, size = 0x1000;
  ASSERT_EQ(AllocateVirtualMemory(base, size, kMemReserve | kMemCommit, 4), 0u);
  EXPECT_EQ(base, 0x00040000u);  // first free 64 KB above the image
  AllocateContiguousMemory(0x3000, 0, 0xFFFFFFFF, 0);
  AllocateSystemMemory(0x2000, 0x1000);
  MemoryStats stats;
  QueryMemoryStatistics(stats);
  EXPECT_EQ(stats.totalPages, 16384u);
  // The image's 0x30 pages count as virtual memory. Together with the 0x10 of the new region they
  // make the 0x40 taken off the available pages below.
  EXPECT_EQ(stats.virtualPages, 0x30u + 0x10);  // a fresh reservation commits its whole 64 KB
  EXPECT_EQ(stats.contiguousPages, 3u);
  EXPECT_EQ(stats.poolPages, 2u);
  EXPECT_EQ(stats.availablePages, 16384u - 0x40 - 3 - 2);
}

// Plain address arithmetic, so it needs no guest space. Addresses in the 64 MB windows at
// 0x80000000 and 0xF0000000 lose their upper bits; one just past a window, such as 0x84000000,
// comes back unchanged, as does a physical address of 64 MB.
TEST(AddressConversion, PhysicalAndVirtual) {
  EXPECT_EQ(VirtualToPhysical(0x80123456), 0x123456u);
  EXPECT_EQ(VirtualToPhysical(0xF3FFFFFF), 0x3FFFFFFu);
  EXPECT_EQ(VirtualToPhysical(0x84000000), 0x84000000u);
  EXPECT_EQ(VirtualToPhysical(0x00012345), 0x00012345u);
  EXPECT_EQ(PhysicalToVirtual(0x123456), 0x80123456u);
  EXPECT_EQ(PhysicalToVirtual(0x4000000), 0x4000000u);
}

TEST_F(GuestMemory, EightThreadsAllocateAndFreeKeepingInvariants) {
  constexpr int kThreads = 8, kOps = 4000;
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &overlap] {
      // A fixed seed per thread repeats each thread's random draws from run to run; how the
      // threads interleave still varies.
      std::mt19937 rng(1234 + t);
      std::vector<std::pair<uint32_t, uint32_t>> live;
      for (int i = 0; i < kOps; ++i) {
        // Allocates about two times in three, so the list of live blocks tends to grow and frees
        // hit blocks of mixed age.
        if (live.empty() || rng() % 3 != 0) {
          uint32_t size = 1 + rng() % 600;
          uint32_t a = AllocateSystemMemory(size, 0);
          if (!a) continue;
          // Each thread stamps its blocks; a shared byte would show up as a
          // foreign stamp when checked below.
          FillGuest(a, uint8_t(t + 1), size);
          live.push_back({a, size});
        } else {
          size_t index = rng() % live.size();
          auto [a, size] = live[index];
          // Reading through the host pointer without a lock is sound because only this thread
          // frees the block.
          const uint8_t* p = GuestSpan(a, size);
          for (uint32_t k = 0; k < size; ++k) {
            if (p[k] != uint8_t(t + 1)) overlap = true;
          }
          FreeSystemMemory(a);
          // The last entry fills the hole, which avoids shifting the list; order doesn't matter as
          // the choice is random.
          live[index] = live.back();
          live.pop_back();
        }
      }
      for (auto& [a, size] : live) FreeSystemMemory(a);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  // Everything returned: one free range covering the pool, nothing claimed.
  GuestMemoryState& state = MemoryState();
  std::lock_guard lock(state.mutex);
  EXPECT_TRUE(state.pool.Claimed().empty());
  EXPECT_EQ(state.pool.ClaimedBytes(), 0u);
  // A single range shows that freed neighbours were merged again; unmerged pieces would add up to
  // the same bytes in many entries.
  ASSERT_EQ(state.pool.Free().size(), 1u);
  EXPECT_EQ(state.pool.Free().begin()->first, 0xB0000000u);
  EXPECT_EQ(state.pool.Free().begin()->second, 0x10000000u);
}

// Host code on one thread copies into and out of memory that the title frees
// and takes again on another: every copy either lands on committed pages or
// is refused, and none faults, whether or not the copying thread pins.
TEST_F(GuestMemory, CopiesRacingADecommitAreRefusedNotFaults) {
  constexpr uint32_t kBytes = 64 * 1024;
  uint32_t base = 0, size = kBytes;
  ASSERT_EQ(AllocateVirtualMemory(base, size, kMemReserve | kMemCommit, 4), 0u);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> frees{0};
  // Decommits and recommits the whole region without pause. Both arguments are set again before
  // each call because the calls write to them.
  std::thread title([&] {
    while (!stop) {
      uint32_t at = base, length = kBytes;
      FreeVirtualMemory(at, length, kMemDecommit);
      frees.fetch_add(1);
      at = base, length = kBytes;
      AllocateVirtualMemory(at, length, kMemCommit, 4);
    }
  });
  // The lambdas capture nothing, so they convert to plain function pointers; kBytes is a
  // compile-time constant and needs no capture.
  struct Helper {
    const char* name;
    bool (*copy)(uint32_t base);
  } helpers[] = {
      {"WriteGuest", [](uint32_t b) { return WriteU32(b + kBytes - 4, 0x8000000A); }},
      {"ReadGuest", [](uint32_t b) { return ReadGuest(b + 8, std::array<uint8_t, 64>{}.data(), 64); }},
      {"FillGuest", [](uint32_t b) { return FillGuest(b + 4096, 0x35, 8192); }},
      {"MoveGuest", [](uint32_t b) { return MoveGuest(b, b + 32768, 4096); }},
  };
  uint64_t landed = 0, refused = 0;
  for (const Helper& h : helpers) {
    SCOPED_TRACE(h.name);
    const uint64_t start = frees.load();
    // Each helper runs for at least 300 ms and until 200 more frees have happened, so a slow
    // machine still gets a real race. The 20 s limit ends the loop if the frees stall, and the
    // count check then fails.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    const auto limit = end + std::chrono::seconds(20);
    while ((std::chrono::steady_clock::now() < end || frees.load() < start + 200) &&
           std::chrono::steady_clock::now() < limit) {
      (h.copy(base) ? landed : refused) += 1;
    }
    EXPECT_GE(frees.load(), start + 200);
    // Under a pin of the caller's own the helpers take nothing more, and the
    // frees wait for the pin instead.
    for (int i = 0; i < 1000; ++i) {
      // Let go after each copy. A pin held across the whole loop would keep the decommits out, and
      // the copies would race nothing.
      GuestReadPin pin;
      (h.copy(base) ? landed : refused) += 1;
    }
  }
  stop = true;
  title.join();
  // Both outcomes must occur: only landed copies would mean that no copy ever met the decommitted
  // state, and only refused ones that none met the committed state.
  EXPECT_GT(landed, 0u);
  EXPECT_GT(refused, 0u);
  // Done after the join, so the other thread can't use the region while it is released.
  uint32_t at = base, length = 0;
  EXPECT_EQ(FreeVirtualMemory(at, length, kMemRelease), 0u);
}

}  // namespace
