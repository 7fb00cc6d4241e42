#pragma once
// Fixture for tests that put texture and surface headers and their memory in
// the process's guest space (reset for each test).
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kernel/GuestMemory.h"

namespace kestrel_test {

// Header words as the title's library writes them.
constexpr uint32_t kTextureCommon = 0x00040001;
constexpr uint32_t kSurfaceCommon = 0x00050001;

// Format word of a power-of-two texture.
inline uint32_t TextureFormatWord(uint32_t code, uint32_t log2w, uint32_t log2h, uint32_t levels = 1,
                                  uint32_t log2d = 0, bool cube = false) {
  const uint32_t dims = log2d ? 3 : 2;
  return (cube ? 4u : 0u) | dims << 4 | code << 8 | levels << 16 | log2w << 20 | log2h << 24 | log2d << 28;
}
// Size word of a linear image.
inline uint32_t LinearSizeWord(uint32_t width, uint32_t height, uint32_t pitch) {
  return (width - 1) | (height - 1) << 12 | (pitch / 64 - 1) << 24;
}

class GuestSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    kernel::ResetGuestMemoryForTests();
  }
  // Zeroed RAM (virtual address in the 0x80000000 window).
  uint32_t Alloc(uint32_t size) {
    const uint32_t a = kernel::AllocateContiguousMemory(size, 0, 0x03FFFFFF, 0);
    EXPECT_NE(a, 0u);
    return a;
  }
  // A 24-byte header whose Data names `data` (a RAM address) physically.
  uint32_t Header(uint32_t common, uint32_t data, uint32_t format, uint32_t size, uint32_t parent = 0) {
    const uint32_t h = Alloc(24);
    const uint32_t words[6] = {common, kernel::VirtualToPhysical(data), 0, format, size, parent};
    EXPECT_TRUE(kernel::WriteGuest(h, words, sizeof words));
    return h;
  }
  uint8_t* Host(uint32_t address, uint64_t size) { return kernel::GuestSpan(address, size); }
};

// A host buffer whose last byte sits right before an inaccessible page, for
// proving that a reader never touches a byte past the end of its input.
class GuardedBuffer {
 public:
  GuardedBuffer() {
    base_ = static_cast<uint8_t*>(mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) base_ = nullptr;
    if (base_) mprotect(base_ + kPage, kPage, PROT_NONE);
  }
  ~GuardedBuffer() {
    if (base_) munmap(base_, 2 * kPage);
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  bool ok() const { return base_ != nullptr; }
  // The last `size` accessible bytes (at most one page), filled from `bytes`.
  uint8_t* Tail(const std::vector<uint8_t>& bytes) {
    uint8_t* p = base_ + kPage - bytes.size();
    std::memcpy(p, bytes.data(), bytes.size());
    return p;
  }
  static constexpr size_t kPage = 4096;

 private:
  uint8_t* base_ = nullptr;
};

}  // namespace kestrel_test
