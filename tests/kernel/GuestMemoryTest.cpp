#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <random>
#include <thread>
#include <vector>

#include "app/Log.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestMemoryState.h"
#include "kernel/VirtualMemory.h"
#include "tests/kernel/GuestFixture.h"

namespace {

using kestrel_test::GuestSpaceTest;
using namespace kernel;

using GuestMemory = GuestSpaceTest;

TEST_F(GuestMemory, RamWindowsMirrorEachOtherBothWays) {
  uint8_t* base = GetGuestSpaceBase();
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base, GuestMemoryBase);
  for (uint32_t offset : {0u, 0x1234u, kRamSize - 4}) {
    volatile uint32_t* low = reinterpret_cast<volatile uint32_t*>(base + kRamBase + offset);
    volatile uint32_t* high = reinterpret_cast<volatile uint32_t*>(base + kRamMirrorBase + offset);
    *low = 0xA5A50000 + offset;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    EXPECT_EQ(*high, 0xA5A50000 + offset);
    *high = 0x5A5A0000 + offset;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    EXPECT_EQ(*low, 0x5A5A0000 + offset);
  }
  // The bounded helpers agree across windows too.
  ASSERT_TRUE(WriteU32(kRamMirrorBase + 0x40, 0xCAFEF00D));
  EXPECT_EQ(ReadU32(kRamBase + 0x40), 0xCAFEF00Du);
  EXPECT_EQ(GuestSpan(kRamMirrorBase + 0x40, 4), GuestSpan(kRamBase + 0x40, 4));
}

}  // namespace
