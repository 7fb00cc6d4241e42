#pragma once
// The fixture of the draw, push-buffer and lock tests: the layer's fixture
// with a recording back end in place, an armed 64 KiB push buffer, an empty
// immediate mode and a ring whose cursor and fences start from zero (the ring
// block itself is made once per process, as in the product). Helpers write
// NV2A commands at the put pointer the way the title's library does.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "d3d/Device.h"
#include "d3d/Draws.h"
#include "d3d/PushBuffer.h"
#include "kernel/GuestMemory.h"
#include "tests/d3d/D3dFixture.h"
#include "tests/gpu/support/RecordingBackend.h"

namespace d3dtest {

using Op = gpu::RecordingBackend::Op;

// A method header: `count` values for `method` (consecutive methods, or all
// to the same one when `same`).
inline uint32_t Head(uint32_t method, uint32_t count, bool same = false) {
  return (same ? 0x40000000u : 0u) | (count << 18) | method;
}
inline uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

class DrawTest : public D3dTest {
 protected:
  void SetUp() override {
    D3dTest::SetUp();
    auto made = std::make_unique<gpu::RecordingBackend>();
    backend = made.get();
    d3d::SetCurrentBackend(std::move(made));
    d3d::UserVertexRing.cursor = 0;
    d3d::UserVertexRing.fence[0] = d3d::UserVertexRing.fence[1] = 0;
    d3d::ImmediateMode = {};
    if (d3d::PushBuffer.base == 0 || d3d::PushBuffer.size != d3d::kMinPushBufferBytes) {
      if (d3d::PushBuffer.base != 0) kernel::FreeContiguousMemory(d3d::PushBuffer.base);
      d3d::PushBuffer = {};
      ASSERT_TRUE(d3d::GrowPushBuffer(d3d::kMinPushBufferBytes));
    }
    d3d::PushBuffer.pushStart = 0;
    ASSERT_TRUE(kernel::FillGuest(d3d::PushBuffer.base, 0, d3d::PushBuffer.size));
    d3d::ArmPushBuffer();
    Begin();
  }
  void TearDown() override {
    d3d::SetCurrentBackend(nullptr);
    d3d::SetPerfForTesting(-1);
    D3dTest::TearDown();
  }

  // Appends words at the put pointer and advances it, as the library does.
  void Push(const std::vector<uint32_t>& words) {
    const uint32_t put = d3d::CurrentPut();
    ASSERT_TRUE(kernel::WriteGuest(put, words.data(), 4 * words.size()));
    ASSERT_TRUE(kernel::WriteU32(d3d::kDevicePut, put + uint32_t(4 * words.size())));
  }
  std::vector<gpu::RecordingBackend::Call> Of(Op op) const {
    std::vector<gpu::RecordingBackend::Call> out;
    for (const auto& c : backend->Calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  std::vector<Op> Ops() const {
    std::vector<Op> out;
    for (const auto& c : backend->Calls()) out.push_back(c.op);
    return out;
  }

  gpu::RecordingBackend* backend = nullptr;
};

}  // namespace d3dtest
