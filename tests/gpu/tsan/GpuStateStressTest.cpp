// The capture/re-mark protocol of GpuState under concurrent writers: setters
// store words and mark them while a capture thread repeatedly takes the masks
// and copies the marked pieces. Once the writers stop, one last capture must
// leave the copy equal to the live state: no write was lost. Built with
// ThreadSanitizer in its own executable, which also proves the accesses free
// of data races; the plain suite runs it too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "gpu/GpuState.h"

namespace {

TEST(GpuStateStress, ConcurrentMarkingAndCaptureLoseNothing) {
  auto live = std::make_unique<GpuState>();
  auto copy = std::make_unique<GpuState>();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> captures{0};

  std::thread capture([&] {
    uint64_t masks[GpuState::kMaskWords];
    while (!stop.load()) {
      gpu::TakeGpuStateMasks(*live, masks);
      gpu::CopyGpuStatePieces(*live, *copy, masks);
      captures.fetch_add(1);
    }
  });

  constexpr int kWriters = 4;
  constexpr int kWrites = 40000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < kWrites; ++i) {
        const uint32_t kind = rng() % 4;
        if (kind == 0) {
          gpu::SetGpuMethod(*live, (rng() % 2048) * 4, rng());
        } else if (kind == 1) {
          // A vertex constant: 16 bytes that may cross pieces and mask words.
          const uint32_t reg = rng() % 192;
          const float v[4] = {float(rng() % 100), float(t), float(i), 1.0f};
          gpu::SetGpuStateBytes(*live, gpu::GpuStatePosition(*live, live->vertexConstants[reg]), v, sizeof v);
        } else if (kind == 2) {
          // A transform: 64 bytes, always two pieces.
          float m[16];
          for (float& f : m) f = float(rng() % 1000);
          const uint32_t slot = rng() % 512;
          gpu::SetGpuStateBytes(*live, gpu::GpuStatePosition(*live, live->transforms[slot]), m, sizeof m);
        } else {
          const uint32_t state = 92 + rng() % 74;
          gpu::SetGpuStateField(*live, live->renderStates[state], uint32_t(rng()));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  capture.join();

  uint64_t masks[GpuState::kMaskWords];
  gpu::TakeGpuStateMasks(*live, masks);
  gpu::CopyGpuStatePieces(*live, *copy, masks);
  const uint64_t none[GpuState::kMaskWords] = {};
  EXPECT_EQ(gpu::FindUnmarkedChange(*live, *copy, none), GpuState::kStateBytes)
      << "the copy misses a write after " << captures.load() << " captures";
  EXPECT_GT(captures.load(), 0u);
}

}  // namespace
