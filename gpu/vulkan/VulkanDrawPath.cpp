// The road of one draw, in order: depth copy check, vertex assembly, targets,
// shaders, pipeline, constants, descriptor set, and the recorded draw. Every
// failure ends in a skipped draw with a capped line naming the render target.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/services/Log.h"
#include "gpu/TextureFormats.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanDraw.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "kernel/GuestMemory.h"

namespace gpu {
namespace {

// This is 56 MiB, which leaves 8 MiB of the ring for the draw that crosses the mark.
constexpr uint64_t kEarlySubmitBytes = 0x3800000;  // of the 64 MiB ring

std::atomic<uint32_t> g_nothingLines{0}, g_noShaderLines{0}, g_noPipelineLines{0}, g_depthCopyLines{0};

// True for the first cap calls, since fetch_add returns the old value. Callers test it last, so
// that only a line about to be printed uses up the allowance.
bool Within(std::atomic<uint32_t>& counter, uint32_t cap) { return counter.fetch_add(1) < cap; }

// A variable set to an empty value still counts as set.
bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

// The address sits in bits 1 to 32 and bit 0 is set, so address 0x1000 gives 0x2001. The size is
// added only when it differs from the guest screen size, so a lookup must pass the same width and
// height the target was stored with.
uint64_t VulkanBackend::DepthTargetKey(uint32_t address, uint32_t width, uint32_t height) const {
  uint64_t key = uint64_t{address} * 2 + 1;
  if (width != guestWidth_ || height != guestHeight_) key |= uint64_t{width} << 34 | uint64_t{height} << 48;
  return key;
}

// Catches a draw whose render target and texture 0 are both known depth targets, and replaces it
// with a full-target pass that writes depth from the source. True means the draw is dealt with,
// even if the copy could not be made; false lets Draw carry on, and nothing has been recorded by
// then.
bool VulkanBackend::DepthCopy(const GpuState* state) {
  if (state->renderTarget.header == 0 || state->textures[0] == 0) return false;
  TextureInfo info;
  if (!DecodeTextureHeader(state->textures[0], info) || info.depth > 1 || info.cube) return false;
  if (GetTextureFormatInfo(info.format).kind == 4) return false;
  uint32_t rtWidth, rtHeight;
  GetSurfaceExtent(state->renderTarget, rtWidth, rtHeight);
  // The render target address is turned into a virtual one first, so it can match the keys. Both
  // lookups only find targets, never create them, and a target is not copied onto itself.
  const auto d = targets_.find(DepthTargetKey(kernel::PhysicalToVirtual(state->renderTarget.Data), rtWidth, rtHeight));
  const auto s = targets_.find(DepthTargetKey(info.data, info.width, info.height));
  if (d == targets_.end() || s == targets_.end() || d == s) return false;
  const VkPipeline pipeline = GetBlitPipeline(VK_FORMAT_UNDEFINED, false, true, false);
  if (!pipeline) return false;

  Target& dest = d->second;
  Target& source = s->second;
  RolloverIfSetsExhausted();
  BeginSegment();
  // Done before the pass begins, as the source must be in a readable layout when the pass samples
  // it.
  TransitionImage(source.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // One small block serves both uniform bindings; the set's ranges are
  // clamped to it so no range reaches past the allocation.
  constexpr uint64_t kBlock = 256;
  const Alloc block = UploadAlloc(kBlock, 256);
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (block.data) {
    std::memset(block.data, 0, kBlock);
    // The depth-only view is preferred where the image has one; the remaining view slots stay
    // null.
    const VkImageView views[4] = {source.image.depthView ? source.image.depthView : source.image.view};
    const VkSampler samplers[4] = {defaultSampler_, defaultSampler_};
    set = AllocateDescriptorSet(block.buffer, block.offset, block.buffer, block.offset, views, samplers, kBlock,
                                kBlock);
  }
  if (!set) {
    if (Within(g_depthCopyLines, 16))
      app::LogPrint(1, "vulkan: depth copy skipped, no descriptor set: rt %08X present %llu", state->renderTarget.Data,
                    static_cast<unsigned long long>(presentCount_));
    return true;
  }
  if (BeginTargetPass(nullptr, &dest)) {
    VkCommandBuffer cb = CurrentSegment().commandBuffer;
    Vk().CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    Vk().CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 1, &set, 0, nullptr);
    // The negative height, starting from the bottom edge, turns Vulkan's downward y axis around so
    // that clip y = 1 is the top row.
    const VkViewport viewport{0.0f, float(dest.hostHeight), float(dest.hostWidth), -float(dest.hostHeight), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {dest.hostWidth, dest.hostHeight}};
    Vk().CmdSetViewport(cb, 0, 1, &viewport);
    Vk().CmdSetScissor(cb, 0, 1, &scissor);
    Vk().CmdDraw(cb, 3, 1, 0, 0);
    EndTargetPass();
    dest.drawn = 1;
    ++drawCounters_.depthCopies;
  }
  // Leaves no targets selected, so the next draw has to bind its own.
  passColour_ = passDepth_ = nullptr;
  return true;
}

// The two environment switches are read once, on the first call, so later changes have no effect.
// The first selects presents 0, 60, 120 and so on, the second presents 0 to 2; logFrame_ selects a
// single present.
bool VulkanBackend::DrawLogSelected() const {
  static const bool everySixtieth = EnvSet("XBE_VK_DEBUG_DRAW");
  static const bool audit = EnvSet("XBE_VK_AUDIT_DIR");
  return (everySixtieth && presentCount_ % 60 == 0) || (audit && presentCount_ < 3) || presentCount_ == logFrame_;
}

// Takes one draw from guest state to recorded commands. The order matters: shaders and pipeline
// depend on the assembled vertices, prepared textures and bound targets, while the constants and
// the set must be ready before the pass opens. Failures on the way count through skip and return.
void VulkanBackend::Draw(const GpuState* state, uint32_t primitive, uint32_t start, uint32_t count,
                         const uint16_t* indices) {
  if (!state || !device_ || lost_) return;
  PerfFigures& perf = GetPerfFigures();
  PerfScope timer(perf.drawMs);
  perf.draws.fetch_add(1, std::memory_order_relaxed);
  ++drawCounters_.draws;
  if (FrameCaptureOpen()) CaptureOnTargetSwitch(state->renderTarget.header != 0, state->renderTarget.Data);
  if (DepthCopy(state)) return;
  uint64_t mark = detailTiming_ ? ReadPhaseClock() : 0;
  auto phase = [&](uint32_t n) {
    if (detailTiming_) MarkPhase(&mark, n);
  };
  auto skip = [&] {
    ++drawCounters_.skipped;
    perf.skippedDraws.fetch_add(1, std::memory_order_relaxed);
  };

  VertexAssembly& a = assembly_;
  if (!AssembleVertices(*state, primitive, start, count, indices, a)) {
    skip();
    // An empty draw is skipped silently and does not use up one of the capped lines.
    if (count != 0 && Within(g_nothingLines, 16))
      app::LogPrint(1, "vulkan: draw skipped, nothing to assemble: rt %08X prim %u count %u", state->renderTarget.Data,
                    primitive, count);
    return;
  }
  drawCounters_.assembledVertices += a.vertexCount;
  perf.vertices.fetch_add(a.vertexCount, std::memory_order_relaxed);
  if (a.converted.empty()) {
    ++drawCounters_.unconverted;
    perf.rawDraws.fetch_add(1, std::memory_order_relaxed);
  }
  phase(0);
  // Submits early when the ring is nearly full, so this draw starts in a fresh segment instead of
  // running out halfway through its uploads.
  if (segmentOpen_ && CurrentSegment().ringUsed > kEarlySubmitBytes) SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
  BeginSegment();
  // BeginSegment reports no result, so the open flag is what shows whether it worked.
  if (!segmentOpen_ || !BindTargets(state)) {
    skip();
    return;
  }

  DrawShaderFlags flags;
  uint64_t vsId = 0, psId = 0;
  // A missing vertex shader is not acted on yet; it is tested together with the pixel shader
  // below, so both are counted in one place. The flags filled in here steer the pixel shader and
  // the constants.
  const VkShaderModule vs = VertexShaderFor(*state, count, flags, vsId);
  phase(1);

  // Uploads and copies for sampling end their own passes and change layouts,
  // so the Targets are bound again afterwards.
  StageBindings bindings;
  PrepareTextureStages(state, a, bindings);
  const StageBindings* stages = &bindings;
  const StageTextureInfo stageInfo = bindings.stages;
  phase(2);
  if (!BindTargets(state)) {
    skip();
    return;
  }

  PixelShaderKey psKey;
  // Has to follow texture preparation, because the shader is chosen by what each stage really
  // binds.
  const VkShaderModule ps = PixelShaderFor(*state, stageInfo, flags.edgeFix, psKey, psId);
  if (!vs || !ps) {
    skip();
    ++drawCounters_.skippedNoShader;
    perf.noShader.fetch_add(1, std::memory_order_relaxed);
    if (Within(g_noShaderLines, 16))
      app::LogPrint(1, "vulkan: draw skipped, no shader: rt %08X", state->renderTarget.Data);
    return;
  }

  const float depthScaleX =
      passDepth_ ? float(passDepth_->hostWidth) / float(passDepth_->guestWidth ? passDepth_->guestWidth : 1) : 1.0f;
  const PipelineRecord record =
      BuildPipelineRecord(*state, a, passColour_ != nullptr, passDepth_ != nullptr, depthScaleX, vsId, psId);
  const VkPipeline pipeline = GetDrawPipeline(record, a, vs, ps);
  if (!pipeline) {
    skip();
    ++drawCounters_.skippedNoPipeline;
    perf.noPipeline.fetch_add(1, std::memory_order_relaxed);
    if (Within(g_noPipelineLines, 16))
      app::LogPrint(1, "vulkan: draw skipped, no pipeline: rt %08X vs %llx ps %llx", state->renderTarget.Data,
                    static_cast<unsigned long long>(vsId), static_cast<unsigned long long>(psId));
    return;
  }

  phase(3);
  // A depth-only draw takes its extent from the depth surface.
  const DrawExtent extent = GetDrawExtent(passColour_ ? &state->renderTarget : &state->depthSurface);
  DrawConstants dc;
  // The block is later copied whole into the upload ring, so fields nobody sets, and any padding,
  // must hold zeros.
  std::memset(&dc, 0, sizeof dc);
  ComputeUvRects(state, primitive, count, &a, flags, stages, &dc);
  BuildDrawConstants(passColour_, state, flags, stages, &extent, &dc);

  // Placed after the constants are built because the log prints and computes with them.
  if (DrawLogSelected()) {
    LogDraw(state, primitive, count, &a, flags, stages, &dc, &extent);
    app::LogPrint(4, "vk-audit: pipeline vs %llx ps %llx cull %u ccw %u mask %X blend %u src %X dst %X op %X depth %u/%u/%X",
                  static_cast<unsigned long long>(vsId), static_cast<unsigned long long>(psId), record.cull,
                  record.clockwiseCull, record.colourWriteMask, record.blendEnable, record.sourceFactor,
                  record.destinationFactor, record.blendEquation, record.depthTest, record.depthWrite,
                  record.depthFunction);
  }

  // Any rollover has to happen before the constants and the set are allocated, so that they belong
  // to the same segment as the draw that uses them.
  RolloverIfSetsExhausted();
  const Alloc vc = UploadAlloc(kVertexConstantsSize, 256);
  const Alloc dcAlloc = vc.data ? UploadAlloc(kDrawConstantsSize, 256) : Alloc{};
  if (!vc.data || !dcAlloc.data) {
    skip();
    return;
  }
  std::memcpy(vc.data, state->vertexConstants, kVertexConstantsSize);
  std::memcpy(dcAlloc.data, &dc, kDrawConstantsSize);

  // The method array is indexed by byte offset over four. The colour is packed with alpha in the
  // top byte, then red, green and blue: 0x80FF0000 gives (1, 0, 0, 0.502).
  const uint32_t blend = state->methods[0x034C / 4];
  const float blendConstants[4] = {float((blend >> 16) & 0xFF) / 255.0f, float((blend >> 8) & 0xFF) / 255.0f,
                                   float(blend & 0xFF) / 255.0f, float(blend >> 24) / 255.0f};
  phase(4);
  VkSampler samplers[4] = {};
  PrepareSamplers(state, a, bindings, samplers);
  const VkDescriptorSet set =
      AllocateDescriptorSet(vc.buffer, vc.offset, dcAlloc.buffer, dcAlloc.offset, bindings.views, samplers);
  phase(5);
  if (!set) perf.noSet.fetch_add(1, std::memory_order_relaxed);
  // Without a set the pass is never begun, so there is nothing to end on this path.
  if (!set || !BeginTargetPass(passColour_, passDepth_)) {
    skip();
    return;
  }
  VkCommandBuffer cb = CurrentSegment().commandBuffer;
  Vk().CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  Vk().CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 1, &set, 0, nullptr);
  Vk().CmdSetBlendConstants(cb, blendConstants);
  // Used without a null test: a successful BindTargets must leave at least one of the two set.
  const Target* host = passColour_ ? passColour_ : passDepth_;
  SetViewportAndScissor(state, extent.width, extent.offset, host->hostWidth, host->hostHeight);
  const bool recorded = RecordDrawCall(a);
  // Ends the pass before the result is checked, so a draw that failed to record still leaves begin
  // and end paired.
  EndTargetPass();
  phase(6);
  if (!recorded) {
    skip();
    return;
  }
  const AuditTexture texture0{state->textures[0], state->palettes[0], bindings.isTarget[0] != 0, bindings.views[0]};
  // Reached only by recorded draws; skipped ones and depth copies do not appear in the audit or in
  // the capture line below.
  AuditDraw(state, &psKey, texture0, &dc);
  if (FrameCaptureOpen())
    CaptureLine(" draw rt %08X ds %08X prim %u count %u vs %08X\n", state->renderTarget.Data,
                passDepth_ ? state->depthSurface.Data : 0u, primitive, count, state->vertexShaderHandle);
}

}  // namespace gpu
