// The render thread: replay of every command type, the render-side state
// against the title-side shadow over random command streams, the staging
// ring under a slow render thread, and shutdown.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "tests/gpu/recorder/RecorderFixture.h"

namespace {

using recordertest::RecorderTest;
using gpu::RenderCommandType;
using Op = gpu::RecordingBackend::Op;

constexpr size_t kShaderRefs = 9544;

// Equal state bytes (the shader references compared as references).
::testing::AssertionResult SameState(const uint8_t* a, const uint8_t* b) {
  const size_t rest = kShaderRefs + 32;
  if (std::memcmp(a, b, kShaderRefs) == 0 && std::memcmp(a + rest, b + rest, GpuState::kStateBytes - rest) == 0)
    return ::testing::AssertionSuccess();
  for (size_t p = 0; p < GpuState::kStateBytes; ++p) {
    if (p >= kShaderRefs && p < kShaderRefs + 32) continue;
    if (a[p] != b[p]) return ::testing::AssertionFailure() << "first difference at byte " << p;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(RecorderTest, EveryCommandReachesTheInnerBackEndWithItsArguments) {
  Start();
  const uint32_t data = Guest({}, 4096);
  const uint32_t header = Surface(data);
  live->renderTarget = gpu::SurfaceDesc{header, kernel::VirtualToPhysical(data), 0x77, 0x88};
  const int32_t rects[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint16_t indices[4] = {3, 2, 1, 0};
  uint8_t ramp[768] = {};
  ramp[767] = 9;
  recorder->Clear(live.get(), 2, rects, 0xF1, 0xFF00FF00, 0.5f, 3);
  recorder->Clear(live.get(), 2, nullptr, 0x01, 0, 1.0f, 0);  // no rectangles: none passed
  recorder->Draw(live.get(), 5, 7, 4, indices);
  recorder->Draw(live.get(), 6, 9, 3, nullptr);
  const uint32_t rectArray = Guest({0, 0, 8, 8});
  const uint32_t pointArray = Guest({4, 4});
  const gpu::SurfaceDesc to{Surface(data), kernel::VirtualToPhysical(data), 0x99, 0xAA};
  recorder->CopyRects(&live->renderTarget, &to, 1, rectArray, pointArray);
  recorder->SetGammaRamp(ramp);
  recorder->Present(&to);
  recorder->ReadBack(data, 4096);
  recorder->Flush();

  const auto calls = inner->Calls();
  std::vector<Op> ops;
  for (const auto& c : calls) ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<Op>{Op::Clear, Op::Clear, Op::Draw, Op::Draw, Op::CopyRects, Op::SetGammaRamp,
                                  Op::Present, Op::ReadBack, Op::Flush}));
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].args[0], 2u);
  EXPECT_EQ(calls[0].args[1], 0xF1u);
  EXPECT_EQ(calls[0].args[2], 0xFF00FF00u);
  EXPECT_EQ(calls[0].args[3], 3u);
  EXPECT_EQ(calls[0].z, 0.5f);
  EXPECT_EQ(calls[0].bytes, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(rects),
                                                 reinterpret_cast<const uint8_t*>(rects) + 32));
  EXPECT_FALSE(calls[1].pointer);
  EXPECT_EQ(calls[2].args[0], 5u);
  EXPECT_EQ(calls[2].args[1], 7u);
  EXPECT_EQ(calls[2].args[2], 4u);
  EXPECT_EQ(calls[2].bytes, std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(indices),
                                                 reinterpret_cast<const uint8_t*>(indices) + 8));
  EXPECT_FALSE(calls[3].pointer);
  // The replayed state is the render-side copy, never the live state.
  EXPECT_NE(calls[2].state, live.get());
  EXPECT_EQ(calls[2].state, &recorder->Queue().renderState);
  // Copies name staged arrays and header snapshots in the ring, with the
  // descriptors' other words as given.
  const uint32_t ring = recorder->StagingRingBase();
  EXPECT_EQ(calls[4].args[0], 1u);
  EXPECT_GE(calls[4].args[1], ring);
  EXPECT_GE(calls[4].args[2], ring);
  EXPECT_EQ(kernel::ReadU32(calls[4].args[1] + 8), 8u);
  EXPECT_EQ(kernel::ReadU32(calls[4].args[2]), 4u);
  EXPECT_GE(calls[4].surfaces[0].header, ring);
  EXPECT_EQ(kernel::ReadU32(calls[4].surfaces[0].header + 4), kernel::VirtualToPhysical(data));
  EXPECT_EQ(calls[4].surfaces[1].Format, 0x99u);
  EXPECT_EQ(calls[4].surfaces[1].Size, 0xAAu);
  EXPECT_EQ(calls[6].surfaces[0].Size, 0xAAu);
  EXPECT_EQ(calls[5].bytes[767], 9);
  EXPECT_EQ(calls[6].surfaces[0].Data, kernel::VirtualToPhysical(data));
  EXPECT_EQ(calls[7].args[0], data);
  EXPECT_EQ(calls[7].args[1], 4096u);
}

// Also skipped: a present or copy whose payload does not hold its surface
// descriptors.
TEST_F(RecorderTest, ReplaySkipsUnknownCommandsAndAppliesShaderOnlyPatches) {
  gpu::RenderQueue queue;
  gpu::RecordingBackend backend;
  queue.inner = &backend;
  auto shader = std::make_shared<gpu::VertexShader>();
  gpu::RenderBatch batch;
  batch.sequence = 1;
  gpu::RenderCommand patch;
  patch.vertexShaderIndex = 0;
  batch.vertexShaders.push_back(shader);
  gpu::RenderCommand unknown;
  unknown.type = static_cast<RenderCommandType>(9);
  gpu::RenderCommand draw;
  draw.type = RenderCommandType::Draw;
  draw.c = 3;
  gpu::RenderCommand present;
  present.type = RenderCommandType::Present;  // no descriptor in the payload
  gpu::RenderCommand copy;
  copy.type = RenderCommandType::CopyRects;
  copy.payloadLength = 2 * sizeof(gpu::SurfaceDesc);  // past the end of the payload
  batch.commands = {patch, unknown, present, copy, draw};
  const std::vector<uint8_t> before(reinterpret_cast<const uint8_t*>(&queue.renderState),
                                    reinterpret_cast<const uint8_t*>(&queue.renderState) + kShaderRefs);
  gpu::ReplayBatch(queue, batch);
  EXPECT_EQ(queue.renderState.vertexShader, shader);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), reinterpret_cast<const uint8_t*>(&queue.renderState)));
  ASSERT_EQ(backend.Calls().size(), 1u);
  EXPECT_EQ(backend.Calls()[0].op, Op::Draw);
  EXPECT_TRUE(batch.commands.empty());
  EXPECT_TRUE(batch.vertexShaders.empty());
  EXPECT_EQ(shader.use_count(), 2);  // the batch let go; the render state holds it
}

// Random state writes (marked as the Direct3D layer marks them), binding and
// header changes, shader changes, draws, clears and flushes. At every replayed
// draw the render-side state equals the title-side shadow as it stood after
// recording that draw; after every flush the render copy equals the shadow
// and, after a last draw, the shadow equals the live state over the tracked
// bytes.
TEST_F(RecorderTest, RenderCopyEqualsShadowAfterEveryBatch) {
  Start();
  std::mt19937 rng(20261217);
  const uint32_t data = Guest({}, 4096);
  std::vector<uint32_t> headers;
  for (int i = 0; i < 6; ++i) headers.push_back(i < 3 ? Surface(data, uint32_t(i)) : Guest({0x00010001, 0x100u * i}));
  std::vector<std::shared_ptr<gpu::VertexShader>> vs = {nullptr, std::make_shared<gpu::VertexShader>(),
                                                        std::make_shared<gpu::VertexShader>()};
  std::vector<std::shared_ptr<gpu::PixelShader>> ps = {nullptr, std::make_shared<gpu::PixelShader>()};
  const auto pieces = gpu::TrackedStatePieces();
  std::vector<std::vector<uint8_t>> expected;  // the shadow after each recorded draw
  size_t checkedDraws = 0, clears = 0;

  for (int round = 0; round < 30; ++round) {
    const int ops = 20 + int(rng() % 140);
    for (int i = 0; i < ops; ++i) {
      switch (rng() % 9) {
        case 0:
          gpu::SetGpuMethod(*live, (rng() % 2048) * 4, rng());
          break;
        case 1: {
          const float v[4] = {float(rng() % 7), 1.0f, 2.0f, float(i)};
          gpu::SetGpuStateBytes(*live, gpu::GpuStatePosition(*live, live->vertexConstants[rng() % 192]), v, 16);
          break;
        }
        case 2: {
          float m[16];
          for (float& f : m) f = float(rng() % 100);
          const uint32_t slots[] = {0, 2, 3, 16, 19, 256, 257, 511};
          gpu::SetGpuStateBytes(*live, gpu::GpuStatePosition(*live, live->transforms[slots[rng() % 8]]), m, 64);
          break;
        }
        case 3: {
          const uint32_t h = rng() % 2 ? headers[rng() % headers.size()] : 0;
          const uint32_t stage = rng() % 4;
          if (rng() % 2) gpu::SetGpuStateField(*live, live->textures[stage], h);
          else gpu::SetGpuStateField(*live, live->streams[rng() % 16], GpuState::Stream{h, uint32_t(rng() % 64)});
          break;
        }
        case 4: {
          const uint32_t h = headers[rng() % 3];
          gpu::SetGpuStateField(*live, live->renderTarget, gpu::SurfaceDesc{h, kernel::VirtualToPhysical(data), 0, 0});
          kernel::WriteU32(headers[rng() % headers.size()] + 12, rng() % 4);  // a header changes in place
          break;
        }
        case 5:
          if (rng() % 2) gpu::SetGpuVertexShader(*live, vs[rng() % vs.size()]);
          else gpu::SetGpuPixelShader(*live, ps[rng() % ps.size()]);
          break;
        case 6:
          gpu::SetGpuStateField(*live, live->renderStates[rng() % 166], uint32_t(rng()));
          gpu::SetGpuStateField(*live, live->lightEnableMask, uint32_t(rng() % 256));
          break;
        case 7: {
          const uint16_t idx[3] = {0, 1, 2};
          recorder->Draw(live.get(), 5, 0, 3, rng() % 2 ? idx : nullptr);
          const auto* shadow = reinterpret_cast<const uint8_t*>(&recorder->Shadow());
          expected.emplace_back(shadow, shadow + GpuState::kStateBytes);
          break;
        }
        default:
          recorder->Clear(live.get(), 0, nullptr, 0x01, 0, 1.0f, 0);
          ++clears;
          break;
      }
    }
    // Only clears and draws capture state: one more draw takes what the last
    // writes changed.
    recorder->Draw(live.get(), 5, 0, 3, nullptr);
    const auto* shadow = reinterpret_cast<const uint8_t*>(&recorder->Shadow());
    expected.emplace_back(shadow, shadow + GpuState::kStateBytes);
    recorder->Flush();
    {
      // Everything replayed so far is checked, then dropped.
      std::lock_guard<std::mutex> lock(seenMutex);
      size_t draw = 0;
      for (const auto& call : seenCalls) {
        if (call.op != Op::Draw) continue;
        ASSERT_LT(draw, expected.size());
        ASSERT_TRUE(SameState(call.state.data(), expected[draw].data())) << "draw " << checkedDraws + draw;
        ++draw;
      }
      ASSERT_EQ(draw, expected.size());
      checkedDraws += draw;
      seenCalls.clear();
      expected.clear();
    }
    const GpuState& render = recorder->Queue().renderState;
    ASSERT_TRUE(SameState(reinterpret_cast<const uint8_t*>(&render),
                          reinterpret_cast<const uint8_t*>(&recorder->Shadow())));
    EXPECT_EQ(render.vertexShader, recorder->Shadow().vertexShader);
    EXPECT_EQ(render.pixelShader, recorder->Shadow().pixelShader);
    EXPECT_EQ(render.vertexShader, live->vertexShader);
    for (const auto& piece : pieces)
      ASSERT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(live.get()) + piece.offset,
                            reinterpret_cast<const uint8_t*>(&render) + piece.offset, piece.length), 0)
          << "piece at " << piece.offset;
  }
  EXPECT_EQ(inner->Count(Op::Clear), clears);
  EXPECT_GT(checkedDraws, 300u);
}

// Copies stage 64 KiB of rectangles each and never publish: far more than the
// ring holds piles up in one batch while the render thread is slow. Every
// replayed copy must still read its own rectangles.
TEST_F(RecorderTest, StagingRingNeverLapsUnreplayedData) {
  beforeCall = [](const gpu::RecordingBackend::Call& call) {
    if (call.op == Op::CopyRects) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  Start();
  const uint32_t source = Guest({}, 0x10000);
  const uint32_t data = Guest({}, 4096);
  const gpu::SurfaceDesc from{Surface(data), kernel::VirtualToPhysical(data), 0, 0};
  constexpr uint32_t kCopies = 48;  // 3 MiB of staged rectangles
  for (uint32_t i = 0; i < kCopies; ++i) {
    ASSERT_TRUE(kernel::WriteU32(source, i + 1));
    recorder->CopyRects(&from, &from, 4096, source, 0);
  }
  recorder->Flush();
  const auto seen = SeenCalls();
  uint32_t copies = 0;
  for (const auto& call : seen) {
    if (call.op != Op::CopyRects) continue;
    ASSERT_EQ(call.guest.size(), 4096u * 16);
    uint32_t first;
    std::memcpy(&first, call.guest.data(), 4);
    EXPECT_EQ(first, ++copies);
  }
  EXPECT_EQ(copies, kCopies);
}

// The first draw holds the render thread until the last batch is published
// and the shutdown has begun; the rest replay at once, well within the time
// the shutdown waits for the thread, however busy the machine.
TEST_F(RecorderTest, BatchPublishedJustBeforeShutdownIsReplayed) {
  std::atomic<bool> published{false}, first{true};
  beforeCall = [&](const gpu::RecordingBackend::Call& call) {
    if (call.op != Op::Draw || !first.exchange(false)) return;
    while (!published.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the shutdown begins meanwhile
  };
  Start();
  for (int i = 0; i < 64; ++i) recorder->Draw(live.get(), 5, 0, 3, nullptr);  // publishes
  recorder->Draw(live.get(), 5, 0, 3, nullptr);
  recorder->PublishBatch();
  published = true;
  recorder.reset();  // the inner back end is destroyed once the thread is done
  size_t draws = 0;
  for (const auto& call : SeenCalls()) draws += call.op == Op::Draw;
  EXPECT_EQ(draws, 65u);
}

// A back end whose draw lasts until the test lets it end (20 s at most); what
// it touches lives for the process, since the abandoned thread outlives the
// test.
struct SlowState {
  std::atomic<bool> destroyed{false};
  std::atomic<bool> drawing{false};
  std::atomic<bool> release{false};
  std::atomic<int> draws{0};
};
SlowState* gSlow = new SlowState;

class SlowBackend : public gpu::RecordingBackend {
 public:
  ~SlowBackend() override { gSlow->destroyed = true; }
  void Draw(const GpuState*, uint32_t, uint32_t, uint32_t, const uint16_t*) override {
    gSlow->drawing = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gSlow->release.load() && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gSlow->draws.fetch_add(1);
  }
};

// The shutdown waits half a second for the thread, then leaves it the inner
// back end and goes on; the draw it left behind has not ended by then.
TEST_F(RecorderTest, ShutdownDuringALongReplayAbandonsTheInnerBackEnd) {
  auto recorderOwned = gpu::MakeThreaded(std::make_unique<SlowBackend>());
  recorderOwned->Draw(live.get(), 5, 0, 3, nullptr);
  static_cast<gpu::Threaded*>(recorderOwned.get())->PublishBatch();
  while (!gSlow->drawing.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  recorderOwned.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(490));
  EXPECT_LT(took, std::chrono::seconds(10)) << "the shutdown waited for the draw";
  EXPECT_FALSE(gSlow->destroyed.load());
  EXPECT_EQ(gSlow->draws.load(), 0);
  gSlow->release = true;
}

}  // namespace
