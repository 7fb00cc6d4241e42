#pragma once
// Fixture for the recorder suites: the process's guest space (reset per
// test), a recorder around a RecordingBackend whose replayed calls carry
// copies of the render-side state, and small builders of GpuState writes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "gpu/GpuState.h"
#include "gpu/Threaded.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/support/RecordingBackend.h"

namespace recordertest {

// What the inner back end saw of the render state at one replayed call.
struct Seen {
  gpu::RecordingBackend::Op op;
  std::vector<uint8_t> state;  // the state bytes, empty for calls without state
  const gpu::VertexShader* vertexShader = nullptr;
  const gpu::PixelShader* pixelShader = nullptr;
  std::vector<uint8_t> guest;  // CopyRects: the staged RECTs read from guest memory
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kernel::ReserveGuestSpace());
    kernel::ResetGuestMemoryForTests();
    live = std::make_unique<GpuState>();
  }
  void TearDown() override {
    recorder.reset();  // joins the render thread's work before the guest space is reset
  }

  // Starts a recorder; `keepState` copies the render state at every call.
  void Start(bool keepState = true) {
    auto backend = std::make_unique<gpu::RecordingBackend>();
    inner = backend.get();
    inner->onCall = [this, keepState](const gpu::RecordingBackend::Call& call) {
      Seen seen;
      seen.op = call.op;
      if (call.state && keepState) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(call.state);
        seen.state.assign(bytes, bytes + GpuState::kStateBytes);
        seen.vertexShader = call.state->vertexShader.get();
        seen.pixelShader = call.state->pixelShader.get();
      }
      if (call.op == gpu::RecordingBackend::Op::CopyRects && call.args[1] != 0) {
        seen.guest.resize(size_t(call.args[0]) * 16);
        if (!kernel::ReadGuest(call.args[1], seen.guest.data(), seen.guest.size())) seen.guest.clear();
      }
      if (beforeCall) beforeCall(call);
      std::lock_guard<std::mutex> lock(seenMutex);
      seenCalls.push_back(std::move(seen));
    };
    recorder = std::make_unique<gpu::Threaded>(std::move(backend));
  }

  std::vector<Seen> SeenCalls() {
    std::lock_guard<std::mutex> lock(seenMutex);
    return seenCalls;
  }

  // Zeroed RAM with `words` written at its start.
  uint32_t Guest(std::vector<uint32_t> words, uint32_t size = 64) {
    const uint32_t a = kernel::AllocateContiguousMemory(size, 0, 0x03FFFFFF, 0);
    EXPECT_NE(a, 0u);
    if (!words.empty()) {
      EXPECT_TRUE(kernel::WriteGuest(a, words.data(), words.size() * 4));
    }
    return a;
  }
  // A surface header {Common, Data, Lock, Format, Size}.
  uint32_t Surface(uint32_t data, uint32_t format = 0x1234) {
    return Guest({0x00050001, kernel::VirtualToPhysical(data), 0, format, 0x5678});
  }

  // Parses the patch records of the batch's state-patch commands into
  // {offset, length} pairs, in order.
  static std::vector<std::pair<uint32_t, uint32_t>> Patches(const gpu::RenderBatch& batch) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const gpu::RenderCommand& c : batch.commands) {
      if (c.type != gpu::RenderCommandType::StatePatch) continue;
      size_t at = c.payloadOffset;
      while (at < c.payloadOffset + c.payloadLength) {
        uint32_t h[2];
        std::memcpy(h, batch.payload.data() + at, 8);
        out.emplace_back(h[0], h[1]);
        at += 8 + h[1];
      }
    }
    return out;
  }

  std::unique_ptr<GpuState> live;
  gpu::RecordingBackend* inner = nullptr;
  std::unique_ptr<gpu::Threaded> recorder;
  std::function<void(const gpu::RecordingBackend::Call&)> beforeCall;
  std::mutex seenMutex;
  std::vector<Seen> seenCalls;
};

}  // namespace recordertest
