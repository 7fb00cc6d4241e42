#include "gpu/vulkan/VulkanBackend.h"

#include <cstring>
#include <string>

#include "app/services/Log.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "gpu/vulkan/VulkanPipelineBuild.h"

namespace gpu {
namespace {

// The colour blit's shader, from parts: the vertex stage and the start of
// the pixel stage, the picture's taps, the gamma table's look-up, the end.
constexpr const char* kBlitColourHead =
    "cbuffer B : register(b1) { float4 uvrect; float4 opts; };\n"
    "Texture2D img : register(t0); Texture2D lut : register(t1);\n"
    "SamplerState ls : register(s0); SamplerState ps : register(s1);\n"
    "struct V {\n"
    "    float4 pos : SV_Position;\n"
    "    float2 uv : TEXCOORD0;\n"
    "};\n"
    "V vs(uint id : SV_VertexID) {\n"
    "    V o;\n"
    "    float2 t = float2((id << 1) & 2, id & 2);\n"
    "    o.pos = float4(t.x * 2.0 - 1.0, 1.0 - t.y * 2.0, 0.0, 1.0);\n"
    "    o.uv = uvrect.xy + t * uvrect.zw;\n"
    "    return o;\n"
    "}\n"
    "float4 psmain(V i) : SV_Target {\n";

// n x n taps spread over the pixel's footprint in the source, averaged.
constexpr const char* kBlitSupersampledTaps =
    "    int n = max(int(opts.z), 1);\n"
    "    float2 px = fwidth(i.uv);\n"
    "    float4 c = float4(0.0, 0.0, 0.0, 0.0);\n"
    "    for (int y = 0; y < n; ++y) {\n"
    "        for (int x = 0; x < n; ++x) {\n"
    "            float2 at = i.uv + px * ((float2(x, y) + 0.5) / float(n) - 0.5);\n"
    "            c += img.SampleLevel(ls, at, 0);\n"
    "        }\n"
    "    }\n"
    "    c /= float(n * n);\n";

// One tap at the pixel's centre: what the taps above compute for n = 1,
// without the loop and the footprint, which a software driver runs for every
// pixel of every present.
constexpr const char* kBlitOneTap = "    float4 c = img.SampleLevel(ls, i.uv, 0);\n";

// Each channel through the table. Only in the variant for a ramp that is not
// the identity: the usual present reads the picture alone.
constexpr const char* kBlitGamma =
    "    c.r = lut.SampleLevel(ps, float2(c.r, 0.5), 0).r;\n"
    "    c.g = lut.SampleLevel(ps, float2(c.g, 0.5), 0).g;\n"
    "    c.b = lut.SampleLevel(ps, float2(c.b, 0.5), 0).b;\n";

constexpr const char* kBlitColourTail =
    "    return float4(c.rgb, opts.y > 0.0 ? c.a : 1.0);\n"
    "}\n";

constexpr const char* kBlitDepthHlsl =
    "Texture2D<float> img : register(t0); SamplerState ps : register(s1);\n"
    "struct V {\n"
    "    float4 pos : SV_Position;\n"
    "    float2 uv : TEXCOORD0;\n"
    "};\n"
    "V vs(uint id : SV_VertexID) {\n"
    "    V o;\n"
    "    float2 t = float2((id << 1) & 2, id & 2);\n"
    "    o.pos = float4(t.x * 2.0 - 1.0, 1.0 - t.y * 2.0, 0.0, 1.0);\n"
    "    o.uv = t;\n"
    "    return o;\n"
    "}\n"
    "float psmain(V i) : SV_Depth {\n"
    "    return img.SampleLevel(ps, i.uv, 0);\n"
    "}\n";

std::atomic<uint32_t> g_droppedBlitMessages{0};

// The name of the module's first entry point: the compiler may keep the
// source's entry name or rename it, and the pipeline must use the one it wrote.
std::string EntryPointName(const std::vector<uint32_t>& words) {
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16, op = words[i] & 0xFFFF;
    if (count == 0 || i + count > words.size()) break;
    if (op == 15 && count > 3) {  // OpEntryPoint model id "name"
      const char* text = reinterpret_cast<const char*>(&words[i + 3]);
      return std::string(text, strnlen(text, (count - 3) * 4));
    }
    i += count;
  }
  return "main";
}

}  // namespace

const char* BlitColourShader(uint32_t samples, bool gamma) {
  static const std::string variants[4] = {
      std::string(kBlitColourHead) + kBlitOneTap + "    c.rgb *= opts.w;\n" + kBlitColourTail,
      std::string(kBlitColourHead) + kBlitOneTap + "    c.rgb *= opts.w;\n" + kBlitGamma + kBlitColourTail,
      std::string(kBlitColourHead) + kBlitSupersampledTaps + "    c.rgb *= opts.w;\n" + kBlitColourTail,
      std::string(kBlitColourHead) + kBlitSupersampledTaps + "    c.rgb *= opts.w;\n" + kBlitGamma + kBlitColourTail,
  };
  return variants[(samples > 1 ? 2 : 0) + (gamma ? 1 : 0)].c_str();
}

VkShaderModule VulkanBackend::GetShaderModule(const std::string& hlsl, const char* entry, bool pixel) {
  const uint64_t key = ShaderCacheKey(hlsl, entry, pixel);
  auto it = shaderModules_.find(key);
  if (it != shaderModules_.end()) return it->second;
  std::vector<uint32_t> words;
  std::string error;
  VkShaderModule module = VK_NULL_HANDLE;
  if (device_ && CompileHlsl(hlsl, entry, pixel, words, &error)) {
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = words.size() * 4;
    ci.pCode = words.data();
    if (Vk().CreateShaderModule(device_, &ci, nullptr, &module) != VK_SUCCESS) module = VK_NULL_HANDLE;
    if (module) {
      moduleEntries_[module] = EntryPointName(words);
      GetPerfFigures().shadersCompiled.fetch_add(1, std::memory_order_relaxed);
    }
  } else if (!error.empty()) {
    app::LogPrint(3, "vulkan: shader %s failed: %s", entry, error.c_str());
  }
  shaderModules_[key] = module;
  return module;
}

VkPipeline VulkanBackend::GetBlitPipeline(VkFormat format, bool blend, bool depthCopy, bool presentPass,
                                          bool supersampled, bool gamma) {
  supersampled = supersampled && !depthCopy;
  gamma = gamma && !depthCopy;
  const uint64_t key =
      BlitPipelineKey(depthCopy ? VK_FORMAT_UNDEFINED : format, blend, depthCopy, presentPass, supersampled, gamma);
  auto it = blitPipelines_.find(key);
  if (it != blitPipelines_.end()) return it->second;
  VkPipeline pipeline = VK_NULL_HANDLE;
  const char* text = depthCopy ? kBlitDepthHlsl : BlitColourShader(supersampled ? 2 : 1, gamma);
  VkShaderModule vs = GetShaderModule(text, "vs", false);
  VkShaderModule ps = GetShaderModule(text, "psmain", true);
  VkRenderPass pass = depthCopy     ? GetRenderPass(VK_FORMAT_UNDEFINED, VkFormat(depthFormat_), false, true)
                      : presentPass ? presentRenderPass_
                                    : GetRenderPass(format, VK_FORMAT_UNDEFINED, true, false);
  if (vs && ps && pass) {
    const std::string vsName = moduleEntries_[vs], psName = moduleEntries_[ps];
    if (CreateFullScreenPipeline(device_, pipelineCache_, pipelineLayout_, pass, vs, vsName.c_str(), ps,
                                 psName.c_str(), blend, depthCopy, pipeline) == VK_SUCCESS) {
      ++pipelinesCreated_;
      pipelineCacheDirty_ = true;
    } else {
      // Its SPIR-V is compiled again at the next start rather than read back.
      DropShaderCacheEntry(text, "vs", false);
      DropShaderCacheEntry(text, "psmain", true);
    }
  }
  blitPipelines_[key] = pipeline;
  return pipeline;
}

VkSampler VulkanBackend::BlitSampler(bool linear) {
  VkSampler& slot = linear ? blitLinearSampler_ : blitNearestSampler_;
  if (slot || !device_) return slot;
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si.magFilter = si.minFilter = linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  si.maxLod = 1000.0f;
  if (Vk().CreateSampler(device_, &si, nullptr, &slot) != VK_SUCCESS) slot = VK_NULL_HANDLE;
  return slot;
}

bool VulkanBackend::Blit(VkFormat format, uint32_t width, uint32_t height, const ImageRes& source,
                         const float uvrect[4], bool gamma, bool keepAlpha, uint32_t samples, bool blend,
                         const float* destRect, bool presentPass) {
  VkPipeline pipeline = GetBlitPipeline(format, blend, false, presentPass, samples > 1, gamma);
  if (!pipeline) return false;
  const VkImageView t0 = source.depthView ? source.depthView : source.view;
  // The constant block is read through both uniform bindings, whose ranges are
  // the draw blocks' sizes; the allocation covers the larger of them so no
  // range reaches past it, even at the end of the ring or in an overflow buffer.
  const Alloc a = UploadAlloc(kVertexConstantsSize, 256);
  if (!a.data) return false;
  BlitConstants constants{};
  std::memcpy(constants.uvrect, uvrect, sizeof constants.uvrect);
  constants.opts[0] = gamma ? 1.0f : 0.0f;
  constants.opts[1] = keepAlpha ? 1.0f : 0.0f;
  constants.opts[2] = float(samples);
  constants.opts[3] = 1.0f;
  std::memset(a.data, 0, kVertexConstantsSize);
  std::memcpy(a.data, &constants, sizeof constants);
  const VkImageView views[4] = {t0, gamma ? gammaLut_.view : nullTexture_.view, VK_NULL_HANDLE, VK_NULL_HANDLE};
  const VkSampler samplers[4] = {BlitSampler(true), BlitSampler(false), VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkDescriptorSet set = AllocateDescriptorSet(a.buffer, a.offset, a.buffer, a.offset, views, samplers,
                                              kVertexConstantsSize, kDrawConstantsSize);
  if (!set) {
    if (g_droppedBlitMessages.fetch_add(1) < 16)
      app::LogPrint(1, "vulkan: blit dropped, no descriptor set (rtv %d %ux%u present %llu)", int(format), width,
                    height, static_cast<unsigned long long>(presentCount_));
    return false;
  }
  VkCommandBuffer cb = CurrentSegment().commandBuffer;
  Vk().CmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  Vk().CmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout_, 0, 1, &set, 0, nullptr);
  VkViewport viewport{0.0f, float(height), float(width), -float(height), 0.0f, 1.0f};
  if (destRect) viewport = {destRect[0], destRect[1] + destRect[3], destRect[2], -destRect[3], 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, {width, height}};
  Vk().CmdSetViewport(cb, 0, 1, &viewport);
  Vk().CmdSetScissor(cb, 0, 1, &scissor);
  Vk().CmdDraw(cb, 3, 1, 0, 0);
  return true;
}

}  // namespace gpu
