#pragma once
// The Direct3D layer's test fixture: the hook harness with the layer's hooks
// installed, a zeroed title image and GpuState, the library's AddRef and
// Release as host functions that count references in the header's Common word
// and record their order, and the library's SetLight and LightEnable behind
// their guest imports. Helpers check that a call marked every byte it changed.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "d3d/Device.h"
#include "gpu/GpuState.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/HookHarness.h"

namespace d3dtest {

// Guest import slots of the library's SetLight and LightEnable.
constexpr size_t kLightEnableImport = 65;
constexpr size_t kSetLightImport = 66;
// A scratch page for the test's guest records.
constexpr uint32_t kScratch = 0x00200000;

class D3dTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness = std::make_unique<fixtures::HookHarness>();
    harness->ZeroTitleImage();
    harness->Context().esp = fixtures::HookHarness::kStackTop - 0x100;
    ASSERT_TRUE(d3d::InstallHooks());
    gpu::ResetGpuState(d3d::State());
    harness->SetGuestFunction(d3d::kAddRef, [this](X86Context& ctx, uint8_t*) { Reference(ctx, "AddRef", +1); });
    harness->SetGuestFunction(d3d::kRelease, [this](X86Context& ctx, uint8_t*) { Reference(ctx, "Release", -1); });
    harness->BindGuestFunctions();
    harness->SetImport(kSetLightImport, [this](X86Context& ctx, uint8_t*) { RecordLibrary(ctx, "SetLight"); });
    harness->SetImport(kLightEnableImport, [this](X86Context& ctx, uint8_t*) { RecordLibrary(ctx, "LightEnable"); });
    before = std::make_unique<GpuState>();
    Begin();
  }
  void TearDown() override { harness.reset(); }

  GpuState& State() { return d3d::State(); }
  fixtures::HookResult Call(size_t slot, std::initializer_list<uint32_t> args, fixtures::Registers regs = {}) {
    return harness->CallSlot(slot, args, regs);
  }

  // Starts a "no unmarked change" window: takes the masks and copies the state.
  void Begin() {
    gpu::TakeGpuStateMasks(State(), masks);
    gpu::CopyGpuState(State(), *before);
  }
  // Ends it: takes the masks of the window and checks that every changed byte
  // lies in a marked piece. Returns the masks for exact checks.
  const uint64_t* End() {
    gpu::TakeGpuStateMasks(State(), masks);
    const size_t unmarked = gpu::FindUnmarkedChange(State(), *before, masks);
    EXPECT_EQ(unmarked, GpuState::kStateBytes) << "byte " << unmarked << " changed without a mark";
    return masks;
  }
  bool NothingMarked() {
    End();
    for (uint64_t m : masks)
      if (m != 0) return false;
    return true;
  }
  static bool Marked(const uint64_t* m, uint32_t piece) { return (m[piece / 64] >> (piece % 64)) & 1; }
  static std::vector<uint32_t> MarkedPieces(const uint64_t* m) {
    std::vector<uint32_t> pieces;
    for (uint32_t p = 0; p < GpuState::kPieceCount; ++p)
      if (Marked(m, p)) pieces.push_back(p);
    return pieces;
  }

  // Every reference call the library's functions saw, "AddRef 200010".
  std::vector<std::string> references;
  // Calls of the library's own light functions with the registers they saw.
  struct LibraryCall {
    std::string name;
    X86Context ctx;
  };
  std::vector<LibraryCall> libraryCalls;

  std::unique_ptr<fixtures::HookHarness> harness;
  std::unique_ptr<GpuState> before;
  uint64_t masks[GpuState::kMaskWords] = {};

 private:
  void Reference(X86Context& ctx, const char* name, int delta) {
    const uint32_t header = fixtures::HookHarness::StackArg(ctx, 0);
    char line[64];
    std::snprintf(line, sizeof line, "%s %X", name, header);
    references.push_back(line);
    kernel::WriteU32(header, kernel::ReadU32(header) + uint32_t(delta));
    fixtures::HookHarness::StdcallReturn(ctx, 0, 1);
  }
  void RecordLibrary(X86Context& ctx, const char* name) {
    libraryCalls.push_back({name, ctx});
    fixtures::HookHarness::StdcallReturn(ctx, 0, 2);
  }
};

}  // namespace d3dtest
