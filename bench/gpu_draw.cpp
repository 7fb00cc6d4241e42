// Draws per second through record, replay and submit on lavapipe, into a
// 64 x 64 target with LP_NUM_THREADS fixed at 2, for four state-churn
// scenarios, against the native baseline in the same run on the same driver:
// a plain Vulkan loop that records the same draws into one render pass of a
// 64 x 64 target and submits them, with pipelines built beforehand for every
// state a scenario uses (the same blending and culling as ours) and the
// constants of each draw written to a uniform buffer bound at a dynamic
// offset, none of the back end's code. The same scenarios with a null inner
// back end (the recorder's share alone, no GPU work) are compared with the
// native loop recording the same command buffer and submitting nothing.
//
// Both sides take turns round by round (a round is 512 draws, waited for),
// after warm rounds, and each figure is the median round: a round that the
// machine's other work or the driver's allocations stretch moves neither.
// Before the timing of a row with our Vulkan back end, each state its
// scenario draws with 32-byte vertices is drawn once by both sides over the
// same clear colour and the pixels are compared: a baseline whose blending or
// culling differs from ours fails the benchmark. After the timed rounds the
// last round's pixels are compared the same way, ours read back through the
// recorder from a Target cleared beforehand to a colour no scenario leaves:
// timed draws that never reach the Target fail the benchmark. The rows with
// the null back end check that every recorded draw reached it.
//
// Scenarios: 0 the same state every draw; 1 blending on, the blend factors
// cycle through four values (pipeline hits after the first round); 2 sixteen
// vertex constants change per draw (constants only); 3 stride and cull mode
// cycle (pipeline key churn over four records).
// Counters: "draws_per_s"; "vs_native" = draws/s through the recorder over
// draws/s of the native loop; "pipeline_hit_rate" and "shader_hit_rate" of
// the back end's maps over the timed draws.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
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
  // lavapipe's queue thread allocates and frees large blocks for every
  // submission. With glibc's default thresholds those blocks go back to the
  // kernel when freed and are faulted in and zeroed again by the next round;
  // whether that happens depends on where the allocator's sliding threshold
  // stands, so the same loop ran ten times slower in one run than in the
  // next, or switched between the two in mid-run. Kept, the memory is reused
  // alike by both sides.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  return true;
}();

constexpr int kDraws = 512;
constexpr int kWarmRounds = 8;

using benchsupport::NullBackend;

// A full-surface triangle pair: screen-space positions and colours, 32-byte
// vertices. The colours are half transparent, so that blending shows in the
// pixels.
struct QuadVertex {
  float x, y, z, rhw;
  uint32_t colour, pad[3];
};
constexpr QuadVertex kQuad[6] = {
    {0, 0, 0, 1, 0x8000FF00, {}},  {64, 0, 0, 1, 0x8000FF00, {}}, {0, 64, 0, 1, 0x8000FF00, {}},
    {64, 0, 0, 1, 0x800000FF, {}}, {64, 64, 0, 1, 0x800000FF, {}}, {0, 64, 0, 1, 0x800000FF, {}}};

// A 64 x 64 colour surface, one vertex buffer of a full-surface triangle
// pair (screen-space positions and colours, 32-byte vertices) and the state
// that draws it.
struct Scene {
  std::unique_ptr<GpuState> state = std::make_unique<GpuState>();
  uint32_t surface = 0;  // the colour surface's guest address
  bool ok = false;
  Scene() {
    if (!kernel::ReserveGuestSpace()) return;
    const uint32_t headers = kernel::AllocateContiguousMemory(4096, 0, 0x03FFFFFF, 0);
    surface = kernel::AllocateContiguousMemory(64 * 256, 0, 0x03FFFFFF, 0);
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
        // The last of every four draws is the quad at its own stride with
        // culling off, so a round ends with the same picture on both sides:
        // the 24-byte draws read the quad's vertices at the wrong stride, with
        // a reciprocal w of zero that the two sides need not draw alike.
        gpu::SetGpuStateField(s, s.streams[0], GpuState::Stream{s.streams[0].buffer, (i & 1) ? 32u : 24u});
        gpu::SetGpuStateField(s, s.renderStates[147], (i & 2) ? 0u : 0x900u);
        break;
      default:
        break;
    }
  }
};

// The ns of one round of kDraws draws through `backend`, then Flush (replay
// and submit, waited for).
double Run(gpu::Backend& backend, Scene& scene, int scenario) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kDraws; ++i) {
    scene.Churn(scenario, i);
    backend.Draw(scene.state.get(), 5, 0, 6, nullptr);
  }
  backend.Flush();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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
    target_ = nativevk::CreateImage(d_, 64, 64, VK_FORMAT_B8G8R8A8_UNORM,
                                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    pass_ = nativevk::CreateRenderPass(d_, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    framebuffer_ = nativevk::CreateFramebuffer(d_, pass_, target_.view, 64, 64);
    vertices_ = nativevk::CreateBuffer(d_, 4096, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    constants_ = nativevk::CreateBuffer(d_, kDraws * kConstantsStride, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    pixels_ = nativevk::CreateBuffer(d_, 64 * 64 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    if (!framebuffer_ || !vertices_.mapped || !constants_.mapped || !pixels_.mapped || !CreateDescriptors()) return;
    std::memcpy(vertices_.mapped, kQuad, sizeof kQuad);
    // Every draw reads the constants at its offset: none may be left to
    // whatever the fresh memory held, which moves the quad's corners.
    std::memset(constants_.mapped, 0, kDraws * kConstantsStride);
    VkPipelineLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    li.setLayoutCount = 1;
    li.pSetLayouts = &setLayout_;
    if (vkCreatePipelineLayout(d_.device, &li, nullptr, &layout_) != VK_SUCCESS) return;
    vs_ = nativevk::CompileModule(d_, kNativeVertexShader, false);
    ps_ = nativevk::CompileModule(d_, kNativePixelShader, true);
    if (!vs_ || !ps_) return;
    // 0-3: the blend factor pairs of scenario 1, blending on as ours has it;
    // 4-7: stride 24 or 32 with culling off or on, for scenario 3: ours culls
    // clockwise triangles (the quad's winding on the target) for the cull mode
    // the scenario sets, by culling back faces with counter-clockwise in
    // front; 8: no blending, for scenarios 0 and 2.
    for (int i = 0; i < kPipelines; ++i) {
      nativevk::PipelineShape shape;
      shape.stride = 32;
      if (i < 4) {
        shape.blend = true;
        shape.source = (i & 1) ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA : VK_BLEND_FACTOR_SRC_ALPHA;
        shape.destination = (i & 2) ? VK_BLEND_FACTOR_SRC_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
      } else if (i < 8) {
        shape.stride = (i & 1) ? 32 : 24;
        shape.cull = (i & 2) ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
        shape.front = VK_FRONT_FACE_COUNTER_CLOCKWISE;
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
      nativevk::DestroyBuffer(d_, pixels_);
      nativevk::DestroyBuffer(d_, constants_);
      nativevk::DestroyBuffer(d_, vertices_);
      vkDestroyFramebuffer(d_.device, framebuffer_, nullptr);
      vkDestroyRenderPass(d_.device, pass_, nullptr);
      nativevk::DestroyImage(d_, target_);
    }
    nativevk::DestroyDevice(d_);
  }
  bool ok() const { return ok_; }

  // The ns of one round: kDraws draws of `scenario` recorded, then submitted
  // and waited for, or with `submit` false recorded only (no GPU work).
  double Run(int scenario, bool submit) {
    const auto t0 = Clock::now();
    Record(scenario, 0, kDraws, 0);
    if (submit) {
      if (!nativevk::SubmitAndWait(d_)) failed_ = true;
    } else {
      vkEndCommandBuffer(d_.commands);
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  }

  // Draw `index` of `scenario` alone over `clear` (0xAARRGGBB); the target's
  // pixels as 0xAARRGGBB words, row by row; empty when it failed.
  std::vector<uint32_t> Pixels(int scenario, int index, uint32_t clear) {
    Record(scenario, index, index + 1, clear);
    return CopyOut();
  }
  // The target as the last round left it, read the same way.
  std::vector<uint32_t> LastRound() {
    nativevk::Begin(d_);
    return CopyOut();
  }
  bool failed() const { return failed_; }

 private:
  static constexpr int kPipelines = 9;
  bool ok_ = false;
  bool failed_ = false;
  nativevk::Device d_;
  nativevk::Image target_;
  VkRenderPass pass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  nativevk::Buffer vertices_;
  nativevk::Buffer pixels_;
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkShaderModule vs_ = VK_NULL_HANDLE, ps_ = VK_NULL_HANDLE;
  VkPipeline pipelines_[kPipelines] = {};
  static constexpr uint32_t kConstantsStride = 256;  // a multiple of any device's uniform offset alignment
  nativevk::Buffer constants_;
  float sixteen_[16][4] = {};
  VkDescriptorSetLayout setLayout_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool_ = VK_NULL_HANDLE;
  VkDescriptorSet set_ = VK_NULL_HANDLE;

  // The pipeline of draw i of `scenario`: the state Scene::Churn sets for it.
  VkPipeline PipelineFor(int scenario, int i) const {
    if (scenario == 1) return pipelines_[(i & 1) | ((i >> 1) & 1) << 1];
    if (scenario == 3) return pipelines_[4 + ((i & 1) | (~i & 2))];
    return pipelines_[8];
  }

  // Ends the command buffer begun with the copy of the target to the host,
  // submits it and waits; the pixels, or empty when it failed.
  std::vector<uint32_t> CopyOut() {
    nativevk::Transition(d_.commands, target_.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    nativevk::RecordCopyToHost(d_.commands, target_.image, pixels_.buffer, 64, 64);
    if (!nativevk::SubmitAndWait(d_)) return {};
    std::vector<uint32_t> pixels(64 * 64);
    std::memcpy(pixels.data(), pixels_.mapped, pixels.size() * 4);
    return pixels;
  }

  // Begins the command buffer and records draws [first, end) of `scenario`
  // in one render pass that clears to `clear` (0xAARRGGBB).
  void Record(int scenario, int first, int end, uint32_t clear) {
    nativevk::Begin(d_);
    VkCommandBuffer cb = d_.commands;
    VkClearValue value{};
    const int shifts[4] = {16, 8, 0, 24};  // red, green, blue, alpha
    for (int c = 0; c < 4; ++c) value.color.float32[c] = float((clear >> shifts[c]) & 0xFF) / 255.0f;
    VkRenderPassBeginInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rp.renderPass = pass_;
    rp.framebuffer = framebuffer_;
    rp.renderArea = {{0, 0}, {64, 64}};
    rp.clearValueCount = 1;
    rp.pClearValues = &value;
    vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
    const VkDeviceSize start = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &vertices_.buffer, &start);
    nativevk::SetViewport(cb, 64, 64);
    uint32_t offset = 0;
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set_, 1, &offset);
    VkPipeline bound = VK_NULL_HANDLE;
    for (int i = first; i < end; ++i) {
      const VkPipeline wanted = PipelineFor(scenario, i);
      if (wanted != bound) vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, bound = wanted);
      if (scenario == 2) {
        offset = uint32_t(i) * kConstantsStride;
        std::memcpy(static_cast<uint8_t*>(constants_.mapped) + offset, sixteen_, sizeof sixteen_);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout_, 0, 1, &set_, 1, &offset);
      }
      vkCmdDraw(cb, 6, 1, 0, 0);
    }
    vkCmdEndRenderPass(cb);
  }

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

// Our 64 x 64 surface in guest memory against the native loop's pixels:
// empty when every channel is within 2, else the first pixel that differs.
std::string FirstDifference(uint32_t surface, const std::vector<uint32_t>& theirs) {
  if (theirs.size() != 64 * 64) return "the native loop's pixels could not be read";
  for (uint32_t p = 0; p < 64 * 64; ++p) {
    const uint32_t ours = kernel::ReadU32(surface + p * 4);
    bool same = true;
    for (int shift = 0; shift < 32; shift += 8)
      same &= std::abs(int((ours >> shift) & 0xFF) - int((theirs[p] >> shift) & 0xFF)) <= 2;
    if (!same) {
      char text[96];
      std::snprintf(text, sizeof text, "pixel (%u,%u): ours %08X, the native loop's %08X", p % 64, p / 64, ours,
                    theirs[p]);
      return text;
    }
  }
  return {};
}

// Each state of `scenario` with 32-byte vertices (draw i for i in 0..3)
// drawn alone over the same clear colour by our back end and by the native
// loop; empty when the pixels agree (each channel within 2), else what
// differs.
std::string CompareStates(NativeLoop& native, int scenario) {
  Scene scene;
  gpu::VulkanBackend backend;
  if (!scene.ok || !backend.Init(64, 64)) return "the comparison's back end did not start";
  backend.renderScale_ = 1.0f;
  const uint32_t clear = 0xFF2060A0u;
  std::string differences;
  for (int i = 0; i < 4; ++i) {
    scene.Churn(scenario, i);
    if (scene.state->streams[0].stride != 32) continue;
    backend.Clear(scene.state.get(), 0, nullptr, 0xF0, clear, 0.0f, 0);
    backend.Draw(scene.state.get(), 5, 0, 6, nullptr);
    backend.ReadBack(scene.surface, 64 * 64 * 4);
    const std::string difference = FirstDifference(scene.surface, native.Pixels(scenario, i, clear));
    if (!difference.empty()) differences += "draw " + std::to_string(i) + " " + difference + "; ";
  }
  backend.Shutdown();
  return differences;
}

void BM_DrawThroughRecorder(benchmark::State& state) {
  const int scenario = int(state.range(0));
  const bool null = state.range(1) != 0;
  // The baseline on a device of its own, beside ours.
  NativeLoop native;
  if (!native.ok()) {
    state.SkipWithError("the native loop did not start");
    return;
  }
  if (!null) {
    const std::string differences = CompareStates(native, scenario);
    if (!differences.empty()) {
      state.SkipWithError(("the native loop does not draw what ours draws: " + differences).c_str());
      return;
    }
  }
  Scene scene;
  if (!scene.ok) {
    state.SkipWithError("guest memory");
    return;
  }
  gpu::VulkanBackend* vulkan = nullptr;
  std::unique_ptr<gpu::Backend> inner;
  NullBackend* nullInner = nullptr;
  if (null) {
    auto n = std::make_unique<NullBackend>();
    nullInner = n.get();
    inner = std::move(n);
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
  if (vulkan) {
    vulkan->renderScale_ = 1.0f;
    // A colour no scenario leaves behind, so a round whose draws never reach
    // the Target shows in its pixels.
    recorder->Clear(scene.state.get(), 0, nullptr, 0xF0, 0xFF2060A0u, 0.0f, 0);
  }
  // Warm: shaders, pipelines and the driver's own variants made on both sides.
  for (int round = 0; round < kWarmRounds; ++round) {
    native.Run(scenario, !null);
    Run(*recorder, scene, scenario);
  }
  gpu::VulkanBackend::DrawCounters before{};
  if (vulkan) before = vulkan->drawCounters_;
  std::vector<double> ours, theirs;
  bool oursFirst = true;
  for (auto _ : state) {
    if (!oursFirst) theirs.push_back(native.Run(scenario, !null));
    ours.push_back(Run(*recorder, scene, scenario));
    if (oursFirst) theirs.push_back(native.Run(scenario, !null));
    oursFirst = !oursFirst;
  }
  if (native.failed()) {
    state.SkipWithError("a native submission failed");
    return;
  }
  // What the timed rounds drew: the last round's pixels on both sides (ours
  // read back through the recorder), or with the null back end every draw
  // having reached it.
  if (vulkan) {
    recorder->ReadBack(scene.surface, 64 * 64 * 4);
    const std::string difference = FirstDifference(scene.surface, native.LastRound());
    if (!difference.empty()) {
      state.SkipWithError(("our timed rounds did not draw what the native loop drew: " + difference).c_str());
      return;
    }
  } else {
    const uint64_t sent = uint64_t(kWarmRounds + state.iterations()) * kDraws;
    if (nullInner->draws != sent) {
      state.SkipWithError(("the null back end received " + std::to_string(nullInner->draws) + " of the " +
                           std::to_string(sent) + " draws recorded")
                              .c_str());
      return;
    }
  }
  const double perSecond = kDraws * 1e9 / Median(ours);
  const double nativePerSecond = kDraws * 1e9 / Median(theirs);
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
  state.counters["native_draws_per_s"] = nativePerSecond;
  state.counters["vs_native"] = perSecond / nativePerSecond;
  static const char* const kScenarios[] = {"the same state", "blend factors cycling", "vertex constants changing",
                                           "stride and cull cycling"};
  benchsupport::Result(state, std::string("gpu_draw: draws through the recorder") + (null ? " to a null back end" : "") +
                           ", " + kScenarios[scenario] +
                           (null ? ", vs a plain Vulkan loop recording them, nothing submitted"
                                 : ", vs a plain Vulkan loop"),
                       perSecond, nativePerSecond, "draws/s");
}
BENCHMARK(BM_DrawThroughRecorder)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"scenario", "null_inner"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchsupport::Iterations(16));

}  // namespace

BENCHMARK_MAIN();
