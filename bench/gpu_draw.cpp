// Draws per second through record, replay and submit on lavapipe, into a
// 64 x 64 target with LP_NUM_THREADS fixed at 2, for four state-churn
// scenarios; the same scenarios with a null inner back end (the recorder's
// share alone); and, in the same run on the same driver, the native baseline:
// a plain Vulkan loop that records the same draws into one render pass of a
// 64 x 64 target and submits them, with pipelines built beforehand for every
// state a scenario uses and the constants of each draw written to a uniform
// buffer bound at a dynamic offset, none of the back end's code.
//
// Scenarios: 0 the same state every draw; 1 the blend factors cycle through
// four values (pipeline hits after the first round); 2 sixteen vertex
// constants change per draw (constants only); 3 stride and cull mode cycle
// (pipeline key churn over four records).
// Counters: "draws_per_s"; "vs_native" = draws/s through the recorder over
// draws/s of the native loop; "pipeline_hit_rate" and "shader_hit_rate" of
// the back end's maps over the timed draws.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/NativeVulkan.h"
#include "gpu/GpuState.h"
#include "gpu/Threaded.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "kernel/GuestMemory.h"

namespace {

using Clock = std::chrono::steady_clock;

const bool kLavapipe = [] {
  setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
  setenv("LP_NUM_THREADS", "2", 1);
  if (!std::getenv("XDG_RUNTIME_DIR")) setenv("XDG_RUNTIME_DIR", "/tmp", 1);
  return true;
}();

constexpr int kDraws = 512;

using benchsupport::NullBackend;

// A full-surface triangle pair: screen-space positions and colours, 32-byte
// vertices.
struct QuadVertex {
  float x, y, z, rhw;
  uint32_t colour, pad[3];
};
constexpr QuadVertex kQuad[6] = {
    {0, 0, 0, 1, 0xFF00FF00, {}},  {64, 0, 0, 1, 0xFF00FF00, {}}, {0, 64, 0, 1, 0xFF00FF00, {}},
    {64, 0, 0, 1, 0xFF0000FF, {}}, {64, 64, 0, 1, 0xFF0000FF, {}}, {0, 64, 0, 1, 0xFF0000FF, {}}};

// A 64 x 64 colour surface, one vertex buffer of a full-surface triangle
// pair (screen-space positions and colours, 32-byte vertices) and the state
// that draws it.
struct Scene {
  std::unique_ptr<GpuState> state = std::make_unique<GpuState>();
  bool ok = false;
  Scene() {
    if (!kernel::ReserveGuestSpace()) return;
    const uint32_t headers = kernel::AllocateContiguousMemory(4096, 0, 0x03FFFFFF, 0);
    const uint32_t surface = kernel::AllocateContiguousMemory(64 * 256, 0, 0x03FFFFFF, 0);
    const uint32_t vertices = kernel::AllocateContiguousMemory(4096, 0, 0x03FFFFFF, 0);
    if (!headers || !surface || !vertices) return;
    const uint32_t rt[5] = {0x40001, kernel::VirtualToPhysical(surface), 0, 0x1200, 63 | 63 << 12 | 3u << 24};
    const uint32_t vb[2] = {1, kernel::VirtualToPhysical(vertices)};
    kernel::WriteGuest(headers, rt, sizeof rt);
    kernel::WriteGuest(headers + 64, vb, sizeof vb);
    kernel::WriteGuest(vertices, kQuad, sizeof kQuad);
    GpuState& s = *state;
    gpu::SetGpuStateField(s, s.renderTarget, gpu::MakeSurfaceDesc(headers));
    gpu::SetGpuStateField(s, s.viewport, GpuState::Viewport{0, 0, 64, 64, 0.0f, 1.0f});
    gpu::SetGpuStateField(s, s.vertexShaderHandle, 0x044u);
    gpu::SetGpuStateField(s, s.streams[0], GpuState::Stream{headers + 64, 32});
    gpu::SetGpuMethod(s, 0x0358, 0x01010101);
    ok = true;
  }
  // The churn of `scenario` before draw i.
  void Churn(int scenario, int i) {
    GpuState& s = *state;
    static const float constants[16][4] = {};
    switch (scenario) {
      case 1:
        gpu::SetGpuMethod(s, 0x0304, 1);
        gpu::SetGpuMethod(s, 0x0344, 0x302 + (i & 1));
        gpu::SetGpuMethod(s, 0x0348, 0x303 - ((i >> 1) & 1));
        break;
      case 2:
        gpu::SetGpuStateBytes(s, gpu::GpuStatePosition(s, s.vertexConstants[(i * 16) % 176]), constants,
                              sizeof constants);
        break;
      case 3:
        gpu::SetGpuStateField(s, s.streams[0], GpuState::Stream{s.streams[0].buffer, (i & 1) ? 32u : 24u});
        gpu::SetGpuStateField(s, s.renderStates[147], (i & 2) ? 0x900u : 0u);
        break;
      default:
        break;
    }
  }
};

struct Rates {
  double draws = 0, ns = 0;
};

// kDraws draws through `backend`, then Flush (replay and submit, waited for).
Rates Run(gpu::Backend& backend, Scene& scene, int scenario) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kDraws; ++i) {
    scene.Churn(scenario, i);
    backend.Draw(scene.state.get(), 5, 0, 6, nullptr);
  }
  backend.Flush();
  return {double(kDraws), std::chrono::duration<double, std::nano>(Clock::now() - t0).count()};
}

// The native loop: the quad of Scene in a host-visible vertex buffer, drawn
// kDraws times per round into a 64 x 64 target. The vertex shader maps the
// screen positions to clip space and reads the sixteen constants.
constexpr const char* kNativeVertexShader = R"(
cbuffer Constants : register(b0) { float4 c[16]; };
struct Out { float4 position : SV_Position; float4 colour : COLOR0; };
Out main([[vk::location(0)]] float4 position : POSITION, [[vk::location(1)]] float4 colour : COLOR0) {
  Out o;
  o.position = float4(position.x / 32.0 - 1.0, position.y / 32.0 - 1.0, position.z, 1.0) + c[0] * 1e-6;
  o.colour = colour;
  return o;
}
)";
constexpr const char* kNativePixelShader = R"(
float4 main(float4 position : SV_Position, float4 colour : COLOR0) : SV_Target { return colour; }
)";

class NativeLoop {
 public:
  NativeLoop() {
    if (!nativevk::CreateDevice(d_, {}, false)) return;
    target_ = nativevk::CreateImage(d_, 64, 64, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    pass_ = nativevk::CreateRenderPass(d_, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    framebuffer_ = nativevk::CreateFramebuffer(d_, pass_, target_.view, 64, 64);
    vertices_ = nativevk::CreateBuffer(d_, 4096, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    constants_ = nativevk::CreateBuffer(d_, kDraws * kConstantsStride, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    if (!framebuffer_ || !vertices_.mapped || !constants_.mapped || !CreateDescriptors()) return;
    std::memcpy(vertices_.mapped, kQuad, sizeof kQuad);
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = &setLayout_;
    if (vkCreatePipelineLayout(d_.device, &li, nullptr, &layout_) != VK_SUCCESS) return;
    vs_ = nativevk::CompileModule(d_, kNativeVertexShader, false);
    ps_ = nativevk::CompileModule(d_, kNativePixelShader, true);
    if (!vs_ || !ps_) return;
    // 0-3: the blend factor pairs of scenario 1; 4-7: stride 32 or 24 with
    // culling off or on, for scenario 3. Scenarios 0 and 2 use the first.
    for (int i = 0; i < 8; ++i) {
      nativevk::PipelineShape shape;
      shape.stride = 32;
      if (i < 4) {
        shape.blend = i != 0;
        shape.source = (i & 1) ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA : VK_BLEND_FACTOR_SRC_ALPHA;
        shape.destination = (i & 2) ? VK_BLEND_FACTOR_SRC_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
      } else {
        shape.stride = (i & 1) ? 32 : 24;
        shape.cull = (i & 2) ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
      }
      pipelines_[i] = nativevk::CreatePipeline(d_, pass_, layout_, vs_, ps_, shape);
      if (!pipelines_[i]) return;
    }
    ok_ = true;
  }
  ~NativeLoop() {
    if (d_.device) {
      vkDeviceWaitIdle(d_.device);
      for (VkPipeline p : pipelines_) vkDestroyPipeline(d_.device, p, nullptr);
      vkDestroyShaderModule(d_.device, vs_, nullptr);
      vkDestroyShaderModule(d_.device, ps_, nullptr);
      vkDestroyPipelineLayout(d_.device, layout_, nullptr);
      vkDestroyDescriptorPool(d_.device, descriptorPool_, nullptr);
      vkDestroyDescriptorSetLayout(d_.device, setLayout_, nullptr);
      nativevk::DestroyBuffer(d_, constants_);
      nativevk::DestroyBuffer(d_, vertices_);
      vkDestroyFramebuffer(d_.device, framebuffer_, nullptr);
      vkDestroyRenderPass(d_.device, pass_, nullptr);
      nativevk::DestroyImage(d_, target_);
    }
    nativevk::DestroyDevice(d_);
  }
  bool ok() const { return ok_; }

  // kDraws draws of `scenario` recorded, submitted and waited for.
  Rates Run(int scenario) {
    const auto t0 = Clock::now();
    nativevk::Begin(d_);
    VkCommandBuffer cb = d_.commands;
    VkClearValue clear{};
    VkRenderPassBeginInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rp.renderPass = pass_;
    rp.framebuffer = framebuffer_;
    rp.renderArea = {{0, 0}, {64, 64}};
    rp.clearValueCount = 1;
    rp.pClearValues = &clear;
    vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
    const VkDeviceSize start = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &vertices_.buffer, &start);
    nativevk::SetViewport(cb, 64, 64);
    uint32_t offset = 0;
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set_, 1, &offset);
    VkPipeline bound = VK_NULL_HANDLE;
    for (int i = 0; i < kDraws; ++i) {
      VkPipeline wanted = pipelines_[0];
      if (scenario == 1) wanted = pipelines_[(i & 1) | ((i >> 1) & 1) << 1];
      if (scenario == 3) wanted = pipelines_[4 + ((i & 1) | (i & 2))];
      if (wanted != bound) vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, bound = wanted);
      if (scenario == 2) {
        offset = uint32_t(i) * kConstantsStride;
        std::memcpy(static_cast<uint8_t*>(constants_.mapped) + offset, sixteen_, sizeof sixteen_);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set_, 1, &offset);
      }
      vkCmdDraw(cb, 6, 1, 0, 0);
    }
    vkCmdEndRenderPass(cb);
    nativevk::SubmitAndWait(d_);
    return {double(kDraws), std::chrono::duration<double, std::nano>(Clock::now() - t0).count()};
  }

 private:
  bool ok_ = false;
  nativevk::Device d_;
  nativevk::Image target_;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  nativevk::Buffer vertices_;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkShaderModule vs_ = VK_NULL_HANDLE, ps_ = VK_NULL_HANDLE;
  VkPipeline pipelines_[8] = {};
  static constexpr uint32_t kConstantsStride = 256;  // a multiple of any device's uniform offset alignment
  nativevk::Buffer constants_;
  float sixteen_[16][4] = {};
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;

  // One dynamic uniform buffer at binding 0 (the cbuffer's b0) over a draw's
  // sixteen constants.
  bool CreateDescriptors() {
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1,
                                               VK_SHADER_STAGE_VERTEX_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 1;
    li.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(d_.device, &li, nullptr, &setLayout_) != VK_SUCCESS) return false;
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 1;
    pi.poolSizeCount = 1;
    pi.pPoolSizes = &size;
    if (vkCreateDescriptorPool(d_.device, &pi, nullptr, &descriptorPool_) != VK_SUCCESS) return false;
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = descriptorPool_;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &setLayout_;
    if (vkAllocateDescriptorSets(d_.device, &ai, &set_) != VK_SUCCESS) return false;
    const VkDescriptorBufferInfo buffer{constants_.buffer, 0, sizeof sixteen_};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set_;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    write.pBufferInfo = &buffer;
    vkUpdateDescriptorSets(d_.device, 1, &write, 0, nullptr);
    return true;
  }
};

// The native loop's draws per second in `scenario`, after one warm round.
double NativeDrawsPerSecond(int scenario) {
  NativeLoop loop;
  if (!loop.ok()) return 0;
  loop.Run(scenario);
  Rates total;
  for (int round = 0; round < 4; ++round) {
    const Rates r = loop.Run(scenario);
    total.draws += r.draws;
    total.ns += r.ns;
  }
  return total.draws * 1e9 / total.ns;
}

void BM_DrawThroughRecorder(benchmark::State& state) {
  const int scenario = int(state.range(0));
  const bool null = state.range(1) != 0;
  // The baseline runs first, on a device of its own.
  const double native = NativeDrawsPerSecond(scenario);
  if (native <= 0) {
    state.SkipWithError("the native loop did not start");
    return;
  }
  Scene scene;
  if (!scene.ok) {
    state.SkipWithError("guest memory");
    return;
  }
  gpu::VulkanBackend* vulkan = nullptr;
  std::unique_ptr<gpu::Backend> inner;
  if (null) {
    inner = std::make_unique<NullBackend>();
  } else {
    auto v = std::make_unique<gpu::VulkanBackend>();
    vulkan = v.get();
    inner = std::move(v);
  }
  auto recorder = gpu::MakeThreaded(std::move(inner));
  if (!recorder->Init(64, 64)) {
    state.SkipWithError("Init failed");
    return;
  }
  if (vulkan) vulkan->renderScale_ = 1.0f;
  Run(*recorder, scene, scenario);  // warm: shaders and pipelines made once
  gpu::VulkanBackend::DrawCounters before{};
  if (vulkan) before = vulkan->drawCounters_;
  Rates total;
  for (auto _ : state) {
    const Rates r = Run(*recorder, scene, scenario);
    total.draws += r.draws;
    total.ns += r.ns;
  }
  const double perSecond = total.draws * 1e9 / total.ns;
  state.counters["draws_per_s"] = perSecond;
  if (vulkan) {
    const auto& after = vulkan->drawCounters_;
    const double pipelineLookups = double(after.pipelineHits + after.pipelineMisses - before.pipelineHits -
                                          before.pipelineMisses);
    const double shaderLookups =
        double(after.shaderHits + after.shaderMisses - before.shaderHits - before.shaderMisses);
    state.counters["pipeline_hit_rate"] =
        pipelineLookups > 0 ? double(after.pipelineHits - before.pipelineHits) / pipelineLookups : 0;
    state.counters["shader_hit_rate"] =
        shaderLookups > 0 ? double(after.shaderHits - before.shaderHits) / shaderLookups : 0;
    state.counters["skipped"] = double(after.skipped - before.skipped);
  }
  state.counters["native_draws_per_s"] = native;
  state.counters["vs_native"] = perSecond / native;
  static const char* const kScenarios[] = {"the same state", "blend factors cycling", "vertex constants changing",
                                           "stride and cull cycling"};
  benchsupport::Result(std::string("gpu_draw: draws through the recorder") + (null ? " to a null back end" : "") +
                           ", " + kScenarios[scenario] + ", vs a plain Vulkan loop",
                       perSecond, native, "draws/s");
}
BENCHMARK(BM_DrawThroughRecorder)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"scenario", "null_inner"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchsupport::Iterations(8));

}  // namespace

BENCHMARK_MAIN();
