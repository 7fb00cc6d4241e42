// The recorder's cross-thread paths: a gamma ramp set from another thread
// while the title thread records, publishes and waits, setters on other
// threads writing the state a draw is capturing, and a shutdown that
// gives up on a render thread still busy after its time limit. Built also
// with ThreadSanitizer and with AddressSanitizer in executables of their own
// (see CMakeLists.txt); the plain suite runs them too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "gpu/GpuState.h"
#include "gpu/Threaded.h"
#include "kernel/GuestMemory.h"

namespace {

// Counts what the render thread replays; a ramp must arrive whole (all 768
// bytes one value, as every ramp set below is).
class CountingBackend : public gpu::Backend {
 public:
  struct Counts {
    std::atomic<uint64_t> draws{0}, clears{0}, presents{0}, ramps{0}, tornRamps{0};
    std::atomic<int> lastRamp{-1};
  };
  explicit CountingBackend(Counts* counts) : counts_(counts) {}
  bool Init(uint32_t, uint32_t) override { return true; }
  void Clear(const GpuState*, uint32_t, const void*, uint32_t, uint32_t, float, uint32_t) override {
    counts_->clears.fetch_add(1);
  }
  void Draw(const GpuState* state, uint32_t, uint32_t, uint32_t, const uint16_t*) override {
    sink_ += state->renderStates[0];
    counts_->draws.fetch_add(1);
  }
  void CopyRects(const gpu::SurfaceDesc*, const gpu::SurfaceDesc*, uint32_t, uint32_t, uint32_t) override {}
  void Present(const gpu::SurfaceDesc*) override { counts_->presents.fetch_add(1); }
  void ReadBack(uint32_t, uint32_t, uint32_t = 0) override {}
  void ReadBackNoOverwrite(uint32_t, uint32_t, uint32_t = 0) override {}
  void Flush() override {}
  void SetGammaRamp(const uint8_t* ramp) override {
    bool whole = true;
    for (int i = 1; i < 768; ++i) whole &= ramp[i] == ramp[0];
    counts_->ramps.fetch_add(1);
    if (!whole) counts_->tornRamps.fetch_add(1);
    counts_->lastRamp = ramp[0];
  }
  bool HasAspectOverride() override { return false; }

 private:
  Counts* counts_;
  uint32_t sink_ = 0;
};

TEST(RecorderStress, GammaRampBesideRecordingCorruptsNothing) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  CountingBackend::Counts counts;
  auto live = std::make_unique<GpuState>();
  {
    auto recorder = gpu::MakeThreaded(std::make_unique<CountingBackend>(&counts));
    std::atomic<bool> stop{false};
    std::atomic<int> lastSet{0};
    std::thread gamma([&] {
      uint8_t ramp[768];
      for (int k = 1; !stop.load(); k = k % 250 + 1) {
        std::memset(ramp, k, sizeof ramp);
        recorder->SetGammaRamp(ramp);
        lastSet = k;
      }
    });
    // A loaded machine may start the gamma thread late: record only once it
    // has set a ramp, so every run has ramps to carry.
    while (lastSet.load() == 0) std::this_thread::yield();
    constexpr int kFrames = 300;
    for (int frame = 0; frame < kFrames; ++frame) {
      for (int i = 0; i < 40; ++i) {
        gpu::SetGpuStateField(*live, live->renderStates[i % 166], uint32_t(frame * 40 + i));
        if (i % 10 == 0) recorder->Clear(live.get(), 0, nullptr, 0x01, 0, 1.0f, 0);
        recorder->Draw(live.get(), 5, 0, 3, nullptr);
      }
      const uint32_t fence = recorder->InsertFence();
      if (frame % 3 == 0) recorder->BlockOnFence(fence);
      const gpu::SurfaceDesc front{};
      recorder->Present(&front);
    }
    stop = true;
    gamma.join();
    recorder->Flush();  // takes the last ramp left
    EXPECT_EQ(counts.lastRamp.load(), lastSet.load());
    EXPECT_EQ(counts.draws.load(), uint64_t(kFrames) * 40);
    EXPECT_EQ(counts.clears.load(), uint64_t(kFrames) * 4);
    EXPECT_EQ(counts.presents.load(), uint64_t(kFrames));
  }
  EXPECT_GT(counts.ramps.load(), 0u);
  EXPECT_EQ(counts.tornRamps.load(), 0u);
}

// Setters on other threads store and mark words while the title thread
// captures them for draws (whole pieces are read 16 bytes at a time). Once
// the setters stop, one more draw must bring the render copy level with the
// live state over every tracked byte: no write was lost or torn.
TEST(RecorderStress, SettersBesideCaptureLoseNothing) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  CountingBackend::Counts counts;
  auto live = std::make_unique<GpuState>();
  auto recorder = gpu::MakeThreaded(std::make_unique<CountingBackend>(&counts));
  auto& threaded = static_cast<gpu::Threaded&>(*recorder);
  constexpr int kRounds = 16;
  constexpr int kWriters = 3;
  constexpr int kWrites = 20000;
  uint64_t draws = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> started{0}, finished{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      writers.emplace_back([&, t] {
        started.fetch_add(1);
        std::mt19937 rng(77 + t + round * kWriters);
        for (int i = 0; i < kWrites; ++i) {
          switch (rng() % 3) {
            case 0:
              gpu::SetGpuMethod(*live, (rng() % 2048) * 4, rng());
              break;
            case 1: {
              const float v[4] = {float(rng() % 100), float(t), float(i), 1.0f};
              const uint32_t reg = rng() % 192;
              gpu::SetGpuStateBytes(*live, gpu::GpuStatePosition(*live, live->vertexConstants[reg]), v, sizeof v);
              break;
            }
            default:
              gpu::SetGpuStateField(*live, live->renderStates[rng() % 166], uint32_t(rng()));
          }
        }
        finished.fetch_add(1);
      });
    }
    while (started.load() != kWriters) std::this_thread::yield();
    while (finished.load() != kWriters) {
      recorder->Draw(live.get(), 5, 0, 3, nullptr);
      ++draws;
    }
    for (auto& writer : writers) writer.join();
    recorder->Draw(live.get(), 5, 0, 3, nullptr);
    ++draws;
    recorder->Flush();
    const auto* render = reinterpret_cast<const uint8_t*>(&threaded.Queue().renderState);
    const auto* now = reinterpret_cast<const uint8_t*>(live.get());
    size_t differing = 0;
    for (const gpu::StatePiece& piece : gpu::TrackedStatePieces())
      if (std::memcmp(render + piece.offset, now + piece.offset, piece.length) != 0) ++differing;
    EXPECT_EQ(differing, 0u);
  }
  EXPECT_EQ(counts.draws.load(), draws);
}

// The first draw outlasts the shutdown's 500 ms: it waits until the test
// releases it, so no load on the machine can let it finish early. What it
// touches lives for the process (reachable from a global, so not a leak).
struct SlowState {
  std::atomic<bool> drawing{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> destroyed{false};
  gpu::Backend* backend = nullptr;  // the abandoned back end is never freed
};
SlowState* gSlow = new SlowState;

class SlowBackend : public CountingBackend {
 public:
  explicit SlowBackend(Counts* counts) : CountingBackend(counts) {}
  ~SlowBackend() override { gSlow->destroyed = true; }
  void Draw(const GpuState* state, uint32_t p, uint32_t s, uint32_t c, const uint16_t* i) override {
    gSlow->drawing = true;
    while (!gSlow->release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CountingBackend::Draw(state, p, s, c, i);  // the render-side state is still alive
    gSlow->finished = true;
  }
};

// Whether a thread of this process is named "render".
bool RenderThreadRuns() {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "render") return true;
  }
  return false;
}

TEST(RecorderStress, ShutdownPastItsLimitLeavesTheThreadValidMemory) {
  ASSERT_TRUE(kernel::ReserveGuestSpace());
  static CountingBackend::Counts counts;
  auto live = std::make_unique<GpuState>();
  auto slow = std::make_unique<SlowBackend>(&counts);
  gSlow->backend = slow.get();
  auto recorder = gpu::MakeThreaded(std::move(slow));
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  static_cast<gpu::Threaded*>(recorder.get())->PublishBatch();
  while (!gSlow->drawing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto before = std::chrono::steady_clock::now();
  recorder.reset();  // gives up after 500 ms, the draw still running
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
  EXPECT_FALSE(gSlow->finished.load());
  EXPECT_FALSE(gSlow->destroyed.load());
  // The thread finishes its replay, reports the batch and ends on memory the
  // recorder no longer owns: the sanitizers would report a use after free.
  gSlow->release = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((counts.draws.load() < 2 || RenderThreadRuns()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(counts.draws.load(), 2u);
  EXPECT_FALSE(RenderThreadRuns()) << "the abandoned render thread never ended";
  EXPECT_FALSE(gSlow->destroyed.load());
}

}  // namespace
