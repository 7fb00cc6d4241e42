// Draw: one title draw turned into one Vulkan draw in the open segment. Each
// step is cached by a hash key, so a repeated draw costs lookups only; every
// failure skips this one draw and leaves the back end as it was.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "app/services/Log.h"
#include "gpu/Hash.h"
#include "gpu/TextureFormats.h"
#include "gpu/shaders/FixedVertex.h"
#include "gpu/shaders/PixelShader.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/shaders/VertexProgram.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanDraw.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {
namespace {

constexpr uint64_t kProgramSeed = 0x14650FB0739D0383ull;
constexpr uint64_t kPointsMix = 0x506F696E74530000ull;

// The whole shader text at level 3; the logger keeps lines up to 4096 bytes,
// so longer texts go out in pieces cut at line ends.
void LogShaderText(const std::string& text) {
  constexpr size_t kPiece = 3900;
  // The search looks back from the piece limit for a line end and keeps it with the piece, which
  // is then at most 3901 bytes. A single line longer than that is cut in the middle, so the loop
  // moves forward in either case.
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.size(), at + kPiece);
    if (end < text.size()) {
      const size_t lineEnd = text.rfind('\n', end);
      if (lineEnd != std::string::npos && lineEnd > at) end = lineEnd + 1;
    }
    app::LogPrint(3, "%s", text.substr(at, end - at).c_str());
    at = end;
  }
}

}  // namespace

void ReadDrawStages(const StageBindings* bindings, DrawStage out[4]) {
  for (int i = 0; i < 4; ++i) {
    // Clears what an earlier draw may have left in the caller's array, so null bindings yield four
    // empty stages.
    out[i] = DrawStage{};
    if (!bindings) continue;
    const StageTexture& kind = bindings->stages.stages[i];
    DrawStage& d = out[i];
    d.hasTexture = bindings->hasTexture[i] != 0;
    d.hasView = bindings->views[i] != VK_NULL_HANDLE;
    d.isTarget = bindings->isTarget[i] != 0;
    d.dimension = kind.kind;
    d.linear = kind.linear;
    d.depthKind = kind.depthKind;
    d.flags = kind.flags;
    d.header = bindings->headers[i];
    d.width = d.header.width;
    d.height = d.header.height;
    d.levels = d.header.levels;
    d.spreadFactor = bindings->spreadFactor[i];
  }
}

// Returns the module for a shader text, compiling it on first sight. The identity hashes the text
// with a seed made from the entry name and the stage, so the same text used for both stages gives
// two modules. It is stored before any return, which lets callers remember a failure as well as a
// success.
VkShaderModule VulkanBackend::GetShaderModule(const std::string& hlsl, const char* entry, bool pixel,
                                              uint64_t* identity) {
  const uint64_t id = HashBytes(hlsl.data(), hlsl.size(), HashBytes(entry, std::strlen(entry), pixel ? 0x7073 : 0x7673));
  if (identity) *identity = id;
  if (const auto it = drawModules_.find(id); it != drawModules_.end()) return it->second;
  if (failedShaders_.count(id)) return VK_NULL_HANDLE;
  std::vector<uint32_t> words;
  std::string error;
  if (!CompileHlsl(hlsl, entry, pixel, words, &error) || words.empty()) {
    if (!error.empty() && error.back() == '\n') error.pop_back();
    app::LogPrint(3, "vulkan: %s shader compile failed: %s", pixel ? "ps" : "vs", error.c_str());
    LogShaderText(hlsl);
    // Compile failures are remembered, so a draw repeated each frame does not compile and log the
    // same bad text again. A module refused by the driver, below, is deliberately not entered
    // here.
    failedShaders_.insert(id);
    return VK_NULL_HANDLE;
  }
  VkShaderModuleCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  ci.codeSize = words.size() * 4;
  ci.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  const VkResult r = Vk().CreateShaderModule(device_, &ci, nullptr, &module);
  if (r != VK_SUCCESS) {
    // The driver refused the SPIR-V: forget it everywhere, so a later draw
    // compiles again from source.
    app::LogPrint(3, "vulkan: vkCreateShaderModule failed %d for %s shader %016llx; discarding its shader-cache entry (D4)",
                  int(r), pixel ? "ps" : "vs", static_cast<unsigned long long>(id));
    DropShaderCacheEntry(hlsl, entry, pixel);
    return VK_NULL_HANDLE;
  }
  // Both side tables are keyed by the handle, so DestroyDrawObjects has to erase them together
  // with the module.
  moduleEntries_[module] = entry;
  moduleCacheKeys_[module] = {ShaderCacheKey(hlsl, entry, pixel), pixel};
  ++drawCounters_.modulesCreated;
  GetPerfFigures().shadersCompiled.fetch_add(1, std::memory_order_relaxed);
  drawModules_[id] = module;
  return module;
}

// Goes from state key to text identity to module, so different states that generate the same text
// share one module. Null can mean an unknown key, a failed compile or an identity with no module;
// callers tell these apart by looking the identity up in failedShaders_. A known failure counts as
// a hit because it costs no new work.
VkShaderModule VulkanBackend::LookUpShader(uint64_t key, uint64_t& identity) {
  const auto it = shaderKeys_.find(key);
  if (it == shaderKeys_.end()) return VK_NULL_HANDLE;
  identity = it->second;
  if (const auto m = drawModules_.find(identity); m != drawModules_.end()) {
    ++drawCounters_.shaderHits;
    return m->second;
  }
  if (failedShaders_.count(identity)) ++drawCounters_.shaderHits;
  return VK_NULL_HANDLE;
}

// Chooses between the title's program and a generated fixed-function shader, and builds a key that
// stands for the generated text. Whatever changes that text must also be mixed into k: an input
// passed to a generator but missing from the key would make a draw reuse another draw's shader.
VkShaderModule VulkanBackend::VertexShaderFor(const GpuState& s, uint32_t count, DrawShaderFlags& flags,
                                              uint64_t& identity) {
  const VertexAssembly& a = assembly_;
  VertexShader* shader = s.vertexShader.get();
  flags.programmable = (s.vertexShaderHandle & 1) && shader && !shader->program.empty();
  flags.edgeFix = count < 7 && s.renderStates[143] == 0;
  flags.fixedTransform = !flags.programmable && !a.pretransformed;
  uint64_t base;
  if (flags.programmable) {
    // Zero marks a hash not yet computed, so the low bit is forced on to keep a real hash from
    // being zero and computed again on each draw.
    if (shader->programHash == 0)
      shader->programHash = HashBytes(shader->program.data(), shader->program.size() * 4, kProgramSeed) | 1;
    base = shader->programHash ^ a.attributeMask;
  } else {
    const uint32_t handle = s.vertexShaderHandle;
    base = HashBytes(&handle, 4, uint64_t{a.attributeMask} | 0x10000);
  }
  uint64_t k = HashBytes(&a.conversions, 8, base);
  if (!flags.programmable && a.pretransformed) k ^= 0x5A5A;
  if (flags.edgeFix) k ^= 0xC3C30000ull;
  // Point draws need a shader that writes the point size, so they key apart.
  const bool points = a.topology == 0;
  if (points) k ^= kPointsMix;
  if (!flags.programmable) {
    flags.fixedKey = BuildFixedVertexKey(s);
    k = HashBytes(&flags.fixedKey, sizeof flags.fixedKey, k);
  }
  identity = 0;
  if (shaderKeys_.count(k)) {
    VkShaderModule found = LookUpShader(k, identity);
    // A key can be known while its identity has neither a module nor a failure entry, which is the
    // case after the driver refused it. Falling through then generates and compiles the text
    // again.
    if (found || failedShaders_.count(identity)) return found;
  }
  ++drawCounters_.shaderMisses;
  std::string text = flags.programmable
                         ? GenerateVertexProgramHlsl(shader->program, a.attributeMask, a.conversions, points)
                         : GenerateFixedVertexHlsl(a.attributeMask, a.pretransformed, a.conversions, flags.fixedKey,
                                                   points);
  // Applied before the module is requested, so the identity covers the final text and not just the
  // generator's output.
  if (flags.edgeFix) text = AppendEdgeFix(std::move(text));
  VkShaderModule module = GetShaderModule(text, "main", false, &identity);
  shaderKeys_[k] = identity;
  return module;
}

VkShaderModule VulkanBackend::PixelShaderFor(const GpuState& s, const StageTextureInfo& stages, bool edgeFix,
                                             PixelShaderKey& key, uint64_t& identity) {
  BuildPixelShaderKey(key, s, stages);
  // Set after the key is built and before it is hashed, so shaders with and without the edge fix
  // get separate entries. The finished key also goes back to the caller.
  key.edgeFix = edgeFix ? 1 : 0;
  const uint64_t k = PixelShaderModuleKey(key);
  identity = 0;
  if (shaderKeys_.count(k)) {
    VkShaderModule found = LookUpShader(k, identity);
    if (found || failedShaders_.count(identity)) return found;
  }
  ++drawCounters_.shaderMisses;
  VkShaderModule module = GetShaderModule(GeneratePixelShaderHlsl(key), "main", true, &identity);
  shaderKeys_[k] = identity;
  return module;
}

DrawExtent VulkanBackend::GetDrawExtent(const SurfaceDesc* surface) {
  DrawExtent e;
  GetSurfaceExtent(*surface, e.width, e.height);
  const Target* t = passColour_ ? passColour_ : passDepth_;
  // Widening applies only when the surface has the Target's guest size. A 640-wide surface on a
  // Target with offset 100 gives width 840 and offset 100, which is 100 extra columns on each
  // side.
  if (t && t->horizontalOffset != 0.0f && t->guestWidth == e.width && t->guestHeight == e.height) {
    e.width += uint32_t(std::lroundf(2.0f * t->horizontalOffset));
    e.offset = t->horizontalOffset;
  }
  return e;
}

VkRect2D DrawScissor(const GpuState& s, uint32_t a, float offset, uint32_t w, uint32_t h) {
  // One scale, taken from the widths, serves both axes; a zero guest width counts as 1 to avoid
  // dividing by zero. With a = 640 and w = 1280 the scale is 2, so a viewport at x 10 with width
  // 100 spans 20 to 220.
  const double scale = double(w) / double(a ? a : 1);
  const double o = offset;
  const GpuState::Viewport& v = s.viewport;
  double left = std::trunc((v.x + o) * scale), right = std::trunc((double(v.x) + v.width + o) * scale);
  double top = std::trunc(v.y * scale), bottom = std::trunc((double(v.y) + v.height) * scale);
  if (s.scissorCount != 0) {
    const GpuState::ScissorRect& r = s.scissorRects[0];
    left = std::max(left, std::trunc((r.left + o) * scale));
    right = std::min(right, std::trunc((r.right + o) * scale));
    top = std::max(top, std::trunc(r.top * scale));
    bottom = std::min(bottom, std::trunc(r.bottom * scale));
  }
  // On a widened Target, an edge that reaches the title's own picture edge is pushed out to the
  // Target's edge. With a = 840, o = 100 and w = 1680, a viewport from 0 to 640 scales to 200 and
  // 1480; both sit on the limits, so the scissor becomes 0 to 1680 and the side strips are drawn
  // too.
  if (offset != 0.0f) {
    if (!(o * scale < left)) left = 0;
    if (!(right < (a - o) * scale)) right = w;
  }
  const double x = std::clamp(left < 1 ? 0.0 : left, 0.0, double(w));
  const double y = std::clamp(top < 1 ? 0.0 : top, 0.0, double(h));
  VkRect2D rect{};
  rect.offset = {int32_t(x), int32_t(y)};
  // When the rectangles do not overlap, the difference is negative and becomes 0; without the max
  // it would be converted to an unsigned extent out of range.
  rect.extent.width = uint32_t(std::max(0.0, std::min(double(w), right) - x));
  rect.extent.height = uint32_t(std::max(0.0, std::min(double(h), bottom) - y));
  return rect;
}

void VulkanBackend::SetViewportAndScissor(const GpuState* state, uint32_t extentWidth, float offset,
                                          uint32_t hostWidth, uint32_t hostHeight) {
  VkCommandBuffer cb = CurrentSegment().commandBuffer;
  // The negative height starting at the bottom turns the picture over, so clip-space y = 1 lands
  // on row 0 as the shaders expect. The viewport covers the whole Target; the title's own viewport
  // rectangle takes effect here through the scissor.
  const VkViewport viewport{0.0f, float(hostHeight), float(hostWidth), -float(hostHeight), 0.0f, 1.0f};
  Vk().CmdSetViewport(cb, 0, 1, &viewport);
  const VkRect2D scissor = DrawScissor(*state, extentWidth, offset, hostWidth, hostHeight);
  Vk().CmdSetScissor(cb, 0, 1, &scissor);
}

bool VulkanBackend::RecordDrawCall(const VertexAssembly& a) {
  VkBuffer buffers[16];
  VkDeviceSize offsets[16];
  const uint32_t count = std::min<uint32_t>(a.bindingCount, 16);
  for (uint32_t i = 0; i < count; ++i) {
    const VertexAssembly::Binding& b = a.bindings[i];
    // An empty binding still takes one byte, so each slot up to count has a real buffer to bind.
    const Alloc alloc = UploadAlloc(std::max<uint32_t>(b.size, 1), 16);
    if (!alloc.data) return false;
    if (b.data && b.size) std::memcpy(alloc.data, b.data, b.size);
    buffers[i] = alloc.buffer;
    offsets[i] = alloc.offset;
  }
  VkCommandBuffer cb = CurrentSegment().commandBuffer;
  if (a.indexCount != 0 && !a.indexData) return false;
  if (a.indexCount == 0) {
    if (count) Vk().CmdBindVertexBuffers(cb, 0, count, buffers, offsets);
    Vk().CmdDraw(cb, a.drawVertexCount, 1, 0, 0);
    return true;
  }
  // Widened before multiplying so a large index count cannot wrap: 300 16-bit indices take 600
  // bytes. The alignment of 4 suits both index sizes.
  const uint64_t bytes = uint64_t{a.indexCount} * (a.indices16 ? 2 : 4);
  const Alloc indices = UploadAlloc(bytes, 4);
  // The last point of failure: binding and drawing start only after this, so a false return has
  // recorded no commands here.
  if (!indices.data) return false;
  std::memcpy(indices.data, a.indexData, bytes);
  if (count) Vk().CmdBindVertexBuffers(cb, 0, count, buffers, offsets);
  Vk().CmdBindIndexBuffer(cb, indices.buffer, indices.offset, a.indices16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
  Vk().CmdDrawIndexed(cb, a.indexCount, 1, 0, a.vertexOffset, 0);
  return true;
}

// Drops the cached pipelines and modules with their lookup tables. The GPU must have finished with
// the pipelines, as Vulkan forbids destroying one that pending commands use.
void VulkanBackend::DestroyDrawObjects() {
  for (auto& [key, pipeline] : drawPipelines_)
    if (pipeline) Vk().DestroyPipeline(device_, pipeline, nullptr);
  drawPipelines_.clear();
  for (auto& [id, module] : drawModules_) {
    if (!module) continue;
    // Erased while the handle is still live, since the driver may give the same handle value to a
    // later module.
    moduleEntries_.erase(module);
    moduleCacheKeys_.erase(module);
    Vk().DestroyShaderModule(device_, module, nullptr);
  }
  drawModules_.clear();
  shaderKeys_.clear();
  // Forgetting the failures too means a text that failed before is compiled afresh when next
  // drawn.
  failedShaders_.clear();
}

}  // namespace gpu
