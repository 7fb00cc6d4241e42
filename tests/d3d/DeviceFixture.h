#pragma once
// The device tests' fixture: the Direct3D fixture with the title's device
// initialisation routine as a counting host function, a recording back end
// handed to renderer initialisation, no frame-rate cap, and helpers that
// create the device from presentation parameters in guest memory. The frame
// buffers a test made are freed again afterwards, so the contiguous window
// does not run out over a run.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "app/services/Settings.h"
#include "d3d/Device.h"
#include "d3d/DeviceHooks.h"
#include "kernel/GuestMemory.h"
#include "tests/d3d/D3dFixture.h"
#include "tests/gpu/support/RecordingBackend.h"

namespace d3dtest {

constexpr uint32_t kParameters = kScratch + 0x100;
constexpr uint32_t kDeviceOut = kScratch + 0x200;

struct PresentParameters {
  uint32_t width = 0, height = 0, format = 7, backBuffers = 0, multisample = 0;
  uint32_t autoDepth = 0, depthFormat = 0, flags = 0, refresh = 60, interval = 0;
};

inline float GuestFloat(uint32_t address) {
  float f = 0;
  kernel::TryRead(address, f);
  return f;
}

// Words of a surface header: Common, Data, Lock, Format, Size.
struct SurfaceWords {
  uint32_t common, data, lock, format, size;
};
inline SurfaceWords ReadSurface(uint32_t header) {
  SurfaceWords w{};
  kernel::ReadGuest(header, &w, sizeof w);
  return w;
}

class DeviceTest : public D3dTest {
 protected:
  void SetUp() override {
    D3dTest::SetUp();
    harness->Clear(kScratch, 0x10000);
    harness->SetGuestFunction(d3d::kDeviceInitRoutine, [this](X86Context& ctx, uint8_t*) {
      ++deviceInits;
      if (onDeviceInit) onDeviceInit(ctx);
      ctx.eax = 0;
      ctx.esp += 4;
    });
    harness->BindGuestFunctions();
    backend = &harness->UseBackend<gpu::RecordingBackend>();
    app::GetSettings().fps_cap = 0;
    d3d::FrameBuffers = {};
    d3d::RendererMode = {};
    d3d::HostSwapCount.store(0);
  }
  void TearDown() override {
    for (uint32_t header : made) {
      kernel::FreeContiguousMemory(kernel::PhysicalToVirtual(kernel::ReadU32(header + 4)));
      kernel::FreeSystemMemory(header);
    }
    d3d::FrameBuffers = {};
    D3dTest::TearDown();
  }

  void WriteParameters(const PresentParameters& p) {
    const uint32_t words[13] = {p.width, p.height, p.format,    p.backBuffers, p.multisample, 0,         0,
                                0,       p.autoDepth, p.depthFormat, p.flags, p.refresh, p.interval};
    ASSERT_TRUE(kernel::WriteGuest(kParameters, words, sizeof words));
  }
  // CreateDevice through its slot; remembers the surfaces made for TearDown.
  fixtures::HookResult Create(const PresentParameters& p = {}) {
    WriteParameters(p);
    const fixtures::HookResult r = Call(112, {0, 1, 0, 0x40, kParameters, kDeviceOut});
    Remember();
    return r;
  }
  fixtures::HookResult ResetWith(const PresentParameters& p) {
    WriteParameters(p);
    const fixtures::HookResult r = Call(312, {kParameters});
    Remember();
    return r;
  }
  void Remember() {
    for (uint32_t s : d3d::FrameBuffers.surfaces) Keep(s);
    Keep(d3d::FrameBuffers.depth);
  }
  void Keep(uint32_t header) {
    if (header == 0) return;
    for (uint32_t m : made)
      if (m == header) return;
    made.push_back(header);
  }
  std::vector<gpu::RecordingBackend::Op> Ops() const {
    std::vector<gpu::RecordingBackend::Op> ops;
    for (const auto& c : backend->Calls()) ops.push_back(c.op);
    return ops;
  }

  gpu::RecordingBackend* backend = nullptr;
  int deviceInits = 0;
  std::function<void(X86Context&)> onDeviceInit;  // runs inside the title's initialisation
  std::vector<uint32_t> made;
};

}  // namespace d3dtest
