/*
 * Memory and section exports are called by ordinal through their thunks, and the returned value,
 * the bytes popped and the guest memory they wrote are checked. The first test walks a table whose
 * rows run in order and hand results on, either in scratch words or in captured locals, so a row
 * can depend on those before it. The section tests build a header in guest memory, supply file
 * bytes from the host, and follow the load count through loading and unloading.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kernel/SectionSource.h"
#include "kernel/VirtualMemory.h"
#include "tests/kernel/ExportHarness.h"
#include "tests/kernel/GuestFixture.h"

namespace {

using kestrel_test::CallExport;
using namespace kernel;

// Scratch guest words for out-parameters, in the committed test stack's page
// range but far below the stack pointer.
constexpr uint32_t kScratch = 0x000F0000;

class MemoryExports : public kestrel_test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    ctx = MakeContext();
  }
  X86Context ctx;
};

// One call and its expectations. The args function runs just before the call, so it can prepare
// guest memory and use results of earlier rows; check runs just after. The pops value includes the
// return address, so it is 4 more than the argument bytes.
struct ExportCase {
  const char* name;
  uint32_t ordinal;
  std::function<std::vector<uint32_t>()> args;
  uint32_t pops;
  std::function<void(uint32_t eax)> check;
};

TEST_F(MemoryExports, EveryExportThroughItsThunk) {
  // The inner lambda copies want because it is stored in the table and runs long after expectEax
  // has returned.
  auto expectEax = [](uint32_t want) { return [want](uint32_t eax) { EXPECT_EQ(eax, want); }; };
  // Filled by the check functions of allocating rows and read by the args of later query and free
  // rows, which is why those capture by reference. Moving a free above its allocation would pass
  // 0.
  uint32_t pool = 0, contiguous = 0, stack = 0;
  const std::vector<ExportCase> cases = {
      {"NtAllocateVirtualMemory size 0", 184,
       [] {
         // A recognizable base value, so that the check can prove a refused call left both in-out
         // words untouched.
         WriteU32(kScratch, 0x1111);
         WriteU32(kScratch + 4, 0);
         return std::vector<uint32_t>{kScratch, 0, kScratch + 4, kMemReserve | kMemCommit, 4};
       },
       24,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0xC000000Du);
         EXPECT_EQ(ReadU32(kScratch), 0x1111u);
         EXPECT_EQ(ReadU32(kScratch + 4), 0u);
       }},
      {"NtAllocateVirtualMemory 0x1234", 184,
       [] {
         // A base of 0 leaves the choice of address to the allocator. The chosen base stays in
         // this word, and the later query and release rows read it from there.
         WriteU32(kScratch, 0);
         WriteU32(kScratch + 4, 0x1234);
         return std::vector<uint32_t>{kScratch, 0, kScratch + 4, kMemReserve | kMemCommit, 4};
       },
       24,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0u);
         uint32_t base = ReadU32(kScratch);
         EXPECT_EQ(base % 0x10000, 0u);
         // The size is rounded up to a multiple of 0x10000 and written back, so 0x1234 becomes
         // 0x10000.
         EXPECT_EQ(ReadU32(kScratch + 4), 0x10000u);
         EXPECT_TRUE(IsGuestRangeCommitted(base, 0x10000));
       }},
      {"NtAllocateVirtualMemory bad pointer", 184, [] { return std::vector<uint32_t>{0x00300000, 0, kScratch, 0x2000, 4}; },
       24, expectEax(0xC0000005)},
      {"NtQueryVirtualMemory on the region", 217,
       [] { return std::vector<uint32_t>{ReadU32(kScratch), kScratch + 16}; }, 12,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0u);
         // The query fills a structure at kScratch + 16: its first word is the region base and the
         // word 16 bytes in is the state.
         EXPECT_EQ(ReadU32(kScratch + 16), ReadU32(kScratch));
         EXPECT_EQ(ReadU32(kScratch + 16 + 16), 0x1000u);  // State: committed
       }},
      {"NtQueryVirtualMemory on pool", 217, [] { return std::vector<uint32_t>{0xB0000000, kScratch + 16}; }, 12,
       expectEax(0xC000000D)},
      {"NtFreeVirtualMemory outside every region", 199,
       [] {
         // No earlier row allocates at this address, so the release must fail and leave the word
         // as it was.
         WriteU32(kScratch + 8, 0x00700000);
         WriteU32(kScratch + 12, 0);
         return std::vector<uint32_t>{kScratch + 8, kScratch + 12, kMemRelease};
       },
       16,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0xC000009Fu);
         EXPECT_EQ(ReadU32(kScratch + 8), 0x00700000u);
       }},
      {"NtFreeVirtualMemory release", 199,
       [] {
         // The address is deliberately 0x100 bytes inside the region. Release with size 0 must
         // find the whole region and write back its true base and full size.
         WriteU32(kScratch + 8, ReadU32(kScratch) + 0x100);
         WriteU32(kScratch + 12, 0);
         return std::vector<uint32_t>{kScratch + 8, kScratch + 12, kMemRelease};
       },
       16,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0u);
         EXPECT_EQ(ReadU32(kScratch + 8), ReadU32(kScratch));
         EXPECT_EQ(ReadU32(kScratch + 12), 0x10000u);
       }},
      {"NtProtectVirtualMemory", 204, [] { return std::vector<uint32_t>{0, 0, 0x40, kScratch + 20}; }, 20,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0u);
         // The protection in force before the change is written here; 4 is what the region was
         // allocated with.
         EXPECT_EQ(ReadU32(kScratch + 20), 4u);
       }},
      {"MmAllocateContiguousMemory", 165, [] { return std::vector<uint32_t>{0x1800}; }, 8,
       [&](uint32_t eax) {
         // This exact address depends on no earlier contiguous allocation having been made in this
         // test. The requested 0x1800 bytes take two pages, which the size query below sees as
         // 0x2000.
         EXPECT_EQ(eax, 0x80100000u);
         contiguous = eax;
       }},
      {"MmAllocateContiguousMemoryEx", 166,
       [] { return std::vector<uint32_t>{0x1000, 0x01000000, 0x01FFFFFF, 0x10000, 4}; }, 24, expectEax(0x81000000)},
      {"MmQueryAllocationSize", 180, [&] { return std::vector<uint32_t>{contiguous}; }, 8, expectEax(0x2000)},
      {"MmGetPhysicalAddress", 173, [] { return std::vector<uint32_t>{0xF0123456}; }, 8, expectEax(0x123456)},
      {"MmFreeContiguousMemory", 171, [&] { return std::vector<uint32_t>{contiguous}; }, 8,
       [&](uint32_t eax) {
         EXPECT_EQ(eax, 0u);
         // A size of 0 is how the query reports that no allocation starts at this address any
         // more.
         EXPECT_EQ(QueryAllocationSize(contiguous), 0u);
       }},
      {"MmClaimGpuInstanceMemory", 168,
       [] {
         // A nonzero filler, so the 0 expected afterwards must have been written by the call.
         WriteU32(kScratch + 24, 0x77);
         return std::vector<uint32_t>{0x10000, kScratch + 24};
       },
       12,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0x80100000u + 0x10000);
         EXPECT_EQ(ReadU32(kScratch + 24), 0u);
       }},
      {"MmClaimGpuInstanceMemory failure answers 0", 168, [] { return std::vector<uint32_t>{0x08000000, 0}; }, 12,
       expectEax(0)},
      {"MmIsAddressValid committed", 174, [] { return std::vector<uint32_t>{kScratch}; }, 8, expectEax(1)},
      {"MmIsAddressValid uncommitted", 174, [] { return std::vector<uint32_t>{0x00300000}; }, 8, expectEax(0)},
      {"MmQueryAddressProtect", 179, [] { return std::vector<uint32_t>{kScratch}; }, 8, expectEax(4)},
      {"MmSetAddressProtect", 182, [] { return std::vector<uint32_t>{kScratch, 4, 4}; }, 16, expectEax(0)},
      {"MmPersistContiguousMemory", 178, [] { return std::vector<uint32_t>{0, 0, 1}; }, 16, expectEax(0)},
      {"MmLockUnlockBufferPages", 175, [] { return std::vector<uint32_t>{0, 0, 1}; }, 16, expectEax(0)},
      {"MmLockUnlockPhysicalPage", 176, [] { return std::vector<uint32_t>{0, 1}; }, 12, expectEax(0)},
      {"MmAllocateSystemMemory", 167, [] { return std::vector<uint32_t>{10, 4}; }, 12,
       [&](uint32_t eax) {
         EXPECT_EQ(eax % 0x1000, 0u);
         EXPECT_GE(eax, 0xB0000000u);
         // Kept for the next row, which frees it with a size of 123 and expects that number back.
         pool = eax;
       }},
      {"MmFreeSystemMemory", 172, [&] { return std::vector<uint32_t>{pool, 123}; }, 12, expectEax(123)},
      {"MmCreateKernelStack", 169, [] { return std::vector<uint32_t>{0x10000, 0}; }, 12,
       [&](uint32_t eax) {
         // The returned address is the upper end of the stack. With a size of 0x10000 its lowest
         // byte is at 0xD0010000, and the delete row passes both ends.
         EXPECT_EQ(eax, 0xD0020000u);
         stack = eax;
       }},
      {"MmDeleteKernelStack", 170, [&] { return std::vector<uint32_t>{stack, stack - 0x10000}; }, 12,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0u);
         // Tests the lowest page of the deleted stack, which must no longer be committed.
         EXPECT_FALSE(IsGuestPageCommitted(0xD0010000));
       }},
      {"ExAllocatePoolWithTag", 15, [] { return std::vector<uint32_t>{20, 0x656B6F4B}; }, 12,
       [&](uint32_t eax) {
         // Pool sizes round up to multiples of 16: 20 bytes occupy 32, and the 1-byte request
         // further down occupies 16.
         EXPECT_EQ(QueryAllocationSize(eax), 32u);
         // Reuses the variable of the system-memory rows, which works only because that block has
         // been freed by now.
         pool = eax;
       }},
      {"ExQueryPoolBlockSize", 23, [&] { return std::vector<uint32_t>{pool}; }, 8, expectEax(32)},
      {"ExFreePool", 17, [&] { return std::vector<uint32_t>{pool}; }, 8,
       [&](uint32_t eax) {
         EXPECT_EQ(eax, 0u);
         EXPECT_EQ(QueryAllocationSize(pool), 0u);
       }},
      {"ExAllocatePool", 14, [] { return std::vector<uint32_t>{1}; }, 8,
       [](uint32_t eax) { EXPECT_EQ(QueryAllocationSize(eax), 16u); }},
      {"MmQueryStatistics length 32", 181,
       [] {
         // The caller states the structure length in the first word. Only 36 is accepted below; 32
         // must be refused before anything else is written, which the 0x5555 filler proves.
         WriteU32(kScratch + 64, 32);
         WriteU32(kScratch + 68, 0x5555);
         return std::vector<uint32_t>{kScratch + 64};
       },
       8,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0xC000000Du);
         EXPECT_EQ(ReadU32(kScratch + 68), 0x5555u);
       }},
      {"MmQueryStatistics", 181,
       [] {
         WriteU32(kScratch + 64, 36);
         return std::vector<uint32_t>{kScratch + 64};
       },
       8,
       [](uint32_t eax) {
         EXPECT_EQ(eax, 0u);
         MemoryStats stats;
         // Taken right after the export filled its structure. The two agree only as long as
         // nothing allocates or frees in between.
         QueryMemoryStatistics(stats);
         EXPECT_EQ(ReadU32(kScratch + 64), 36u);
         // Total memory in 4096-byte pages: 16384 of them make 64 MB.
         EXPECT_EQ(ReadU32(kScratch + 68), 16384u);
         EXPECT_EQ(ReadU32(kScratch + 72), stats.availablePages);
         // This word and the next are in bytes, while the statistics count pages, hence the factor
         // 4096.
         EXPECT_EQ(ReadU32(kScratch + 76), stats.virtualPages * 4096);
         EXPECT_EQ(ReadU32(kScratch + 80), stats.virtualPages * 4096);
         EXPECT_EQ(ReadU32(kScratch + 88), stats.poolPages);
       }},
  };
  for (const ExportCase& c : cases) {
    SCOPED_TRACE(c.name);
    const guest::KernelExport& row = guest::KernelExportRow(c.ordinal);
    // Stops the whole test if an ordinal has no implementation, since calling it would be
    // pointless and later rows may need its result.
    ASSERT_NE(row.function, nullptr);
    // The table's declared pop count is compared first, then the actual stack movement after the
    // call, so a mismatch shows which of the two is wrong.
    EXPECT_EQ(guest::StackBytesPopped(row), c.pops);
    auto result = CallExport(ctx, c.ordinal, c.args());
    EXPECT_EQ(result.popped, c.pops);
    c.check(result.eax);
  }
}

class SectionExports : public MemoryExports {
 protected:
  static constexpr uint32_t kHeader = kScratch + 0x100, kName = kScratch + 0x200, kSection = 0x00400000;
  void WriteHeader(uint32_t address, uint32_t virtualSize, uint32_t fileOffset, uint32_t fileSize) {
    // Nine words in guest order. Word 6, at offset 24, is the load count; it is written as 0, so
    // each call to WriteHeader also resets the count.
    const uint32_t fields[9] = {0, address, virtualSize, fileOffset, fileSize, kName, 0, 0, 0};
    ASSERT_TRUE(WriteGuest(kHeader, fields, sizeof(fields)));
    // Seven bytes are the six characters and the terminator.
    ASSERT_TRUE(WriteGuest(kName, ".data2", 7));
  }
  // The file bytes are set through a global function, so they are dropped here to keep one test's
  // file from reaching the next.
  void TearDown() override { SetXbeFileBytes(nullptr); }
};

TEST_F(SectionExports, LoadCopiesOnceAndUnloadCounts) {
  auto file = std::make_shared<std::vector<uint8_t>>(0x3000);
  // A varied pattern, so that copied bytes can be told from zero fill and from a wrong offset
  // within a 256-byte run.
  for (size_t i = 0; i < file->size(); ++i) (*file)[i] = uint8_t(i * 7 + 1);
  SetXbeFileBytes(file);
  // The section is larger in memory than in the file: 0x1000 bytes come from file offset 0x1000
  // and the remaining 0x800 must be zero.
  WriteHeader(kSection, 0x1800, 0x1000, 0x1000);
  EXPECT_EQ(CallExport(ctx, 327, {kHeader}).eax, 0u);
  EXPECT_EQ(ReadU32(kHeader + 24), 1u);
  std::vector<uint8_t> got(0x1800);
  ASSERT_TRUE(ReadGuest(kSection, got.data(), got.size()));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 0x1000, file->begin() + 0x1000));
  EXPECT_TRUE(std::all_of(got.begin() + 0x1000, got.end(), [](uint8_t b) { return b == 0; }));

  WriteU8(kSection, 0xEE);  // a second load neither copies nor zeroes
  auto second = CallExport(ctx, 327, {kHeader});
  EXPECT_EQ(second.eax, 0u);
  EXPECT_EQ(second.popped, 8u);
  EXPECT_EQ(ReadU8(kSection), 0xEE);
  EXPECT_EQ(ReadU32(kHeader + 24), 2u);

  EXPECT_EQ(CallExport(ctx, 328, {kHeader}).eax, 0u);
  EXPECT_EQ(CallExport(ctx, 328, {kHeader}).eax, 0u);
  // Two loads allow two unloads. The third finds the count at 0 and is refused instead of wrapping
  // below zero.
  EXPECT_EQ(CallExport(ctx, 328, {kHeader}).eax, 0xC000000Du);
  EXPECT_EQ(ReadU8(kSection), 0xEE);  // memory stays after unload
}

TEST_F(SectionExports, CorruptHeadersAreRefusedWithoutHostAccess) {
  auto file = std::make_shared<std::vector<uint8_t>>(0x100, 0xAB);
  SetXbeFileBytes(file);
  // A file range whose 32-bit sum wraps: zero-filled, nothing copied.
  WriteHeader(kSection, 0x100, 0xFFFFFF00, 0x200);
  // In 32 bits, 0xFFFFFF00 + 0x200 gives 0x100, exactly the file's size, so a range check done
  // without widening would accept it. Loading still succeeds, but with zeros instead of the 0xAB
  // bytes.
  EXPECT_EQ(CallExport(ctx, 327, {kHeader}).eax, 0u);
  EXPECT_EQ(ReadU8(kSection), 0u);
  // A virtual range reaching past the user region.
  WriteHeader(0x7FFF0000, 0x20000, 0, 0x10);
  // The end would be 0x7FFF0000 + 0x20000 = 0x80010000. The start alone looks valid, so the end
  // has to be tested too, and a refused load must leave the count at 0.
  EXPECT_EQ(CallExport(ctx, 327, {kHeader}).eax, 0xC000000Du);
  EXPECT_EQ(ReadU32(kHeader + 24), 0u);
  WriteHeader(0xFFFFF000, 0x2000, 0, 0x10);
  // Here the end wraps to 0x1000, so it looks small and only a check that allows for overflow
  // catches it.
  EXPECT_EQ(CallExport(ctx, 327, {kHeader}).eax, 0xC000000Du);
  // An unreadable header.
  EXPECT_EQ(CallExport(ctx, 327, {0x00300000}).eax, 0xC0000005u);
  // An unreadable header gives the access-violation status for load and unload alike, distinct
  // from the invalid-parameter status for a readable header with bad contents.
  EXPECT_EQ(CallExport(ctx, 328, {0x00300000}).eax, 0xC0000005u);
}

}  // namespace
