// The change hash of guest ranges: whole up to 65536 bytes, 64 samples above.
#include <gtest/gtest.h>

#include "gpu/vulkan/VulkanBackend.h"
#include "kernel/GuestMemory.h"

namespace {

constexpr uint32_t kBase = 0x00400000;

class HashGuestRange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    ASSERT_TRUE(kernel::CommitGuestPages(kBase, 0x40000));
    for (uint32_t i = 0; i < 0x40000; i += 4) kernel::WriteU32(kBase + i, i * 2654435761u);
  }
  // Whether flipping the byte at `offset` changes the hash of [kBase, kBase + size).
  bool Sees(uint32_t size, uint32_t offset) {
    const uint64_t before = gpu::HashGuestRange(kBase, size);
    const uint8_t old = kernel::ReadU8(kBase + offset);
    kernel::WriteU8(kBase + offset, uint8_t(old ^ 0x5A));
    const uint64_t after = gpu::HashGuestRange(kBase, size);
    kernel::WriteU8(kBase + offset, old);
    EXPECT_EQ(gpu::HashGuestRange(kBase, size), before);
    return after != before;
  }
};

TEST_F(HashGuestRange, WholeUpTo65536AndSampledAbove) {
  EXPECT_TRUE(Sees(65536, 0));
  EXPECT_TRUE(Sees(65536, 40000));  // any byte of a whole range
  EXPECT_TRUE(Sees(65536, 65535));
  EXPECT_TRUE(Sees(65537, 0));      // the first sample starts at the start
  EXPECT_TRUE(Sees(65537, 65536));  // the last ends at the end
  EXPECT_FALSE(Sees(65537, 100));   // between samples
  // The size is part of the hash.
  EXPECT_NE(gpu::HashGuestRange(kBase, 64), gpu::HashGuestRange(kBase, 65));
  // A range outside the committed space hashes without touching it.
  EXPECT_EQ(gpu::HashGuestRange(0xFFFFFF00u, 0x1000), gpu::HashGuestRange(0xFFFFFF00u, 0x1000));
}

}  // namespace
