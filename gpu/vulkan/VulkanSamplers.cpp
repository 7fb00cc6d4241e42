/*
 * Turns the guest's texture stage states into Vulkan samplers, one for each of four stages.
 * PrepareSamplers gathers what a stage needs besides its registers (texture coordinate range,
 * depth kind, filtering support, anisotropy), and BuildSamplerCreateInfo folds both into a
 * description. That description is looked up first in the stage's own slot, then by hash in a map
 * shared by the stages, and a sampler is created only when both miss. Slots, map and format
 * answers live in the backend and carry over between calls.
 */
#include "gpu/vulkan/VulkanTextures.h"

#include <algorithm>
#include <cstring>

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "gpu/Hash.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {

// Descriptions are compared and hashed as raw bytes, so the layout matters here: 16 bytes up to
// the end of pNext, then sixteen 4-byte fields.
static_assert(sizeof(VkSamplerCreateInfo) == 80);

namespace {

// 3 and 5 both clamp to the edge; 1 and any unlisted value repeat.
VkSamplerAddressMode AddressMode(uint32_t value) {
  switch (value) {
    case 2: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case 3: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 4: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 5: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
  }
}

// Reinterprets the register's bits rather than converting the number: 0x3F800000 gives 1.0.
float AsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The stage's border colour (ARGB) as the nearest of the device's three:
// no alpha is transparent black, black with alpha opaque black, anything
// else opaque white.
VkBorderColor BorderColourFor(uint32_t argb) {
  if ((argb >> 24) == 0) return VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  if ((argb & 0xFFFFFF) == 0) return VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
  return VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
}

}  // namespace

// Vulkan puts the reference value left of the operator, so the table mirrors the ordering tests
// and leaves the symmetric ones alone: 0x201 gives GREATER, 0x203 GREATER_OR_EQUAL. Values outside
// 0x200 to 0x207 fall to index 7, ALWAYS.
VkCompareOp ShadowCompareOp(uint32_t function) {
  static constexpr VkCompareOp kSwapped[8] = {VK_COMPARE_OP_NEVER,   VK_COMPARE_OP_GREATER,
                                              VK_COMPARE_OP_EQUAL,   VK_COMPARE_OP_GREATER_OR_EQUAL,
                                              VK_COMPARE_OP_LESS,    VK_COMPARE_OP_NOT_EQUAL,
                                              VK_COMPARE_OP_LESS_OR_EQUAL, VK_COMPARE_OP_ALWAYS};
  const uint32_t index = (function & ~7u) == 0x200 ? function - 0x200 : 7;
  return kSwapped[index];
}

VkSamplerCreateInfo BuildSamplerCreateInfo(const GpuState& state, uint32_t stage, const SamplerInputs& in) {
  VkSamplerCreateInfo ci;
  // Also clears the padding after sType; stray bytes there would make equal descriptions compare
  // and hash as different.
  std::memset(&ci, 0, sizeof ci);
  ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  const uint32_t* t = state.textureStageStates[stage & 3];
  ci.magFilter = t[3] > 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  ci.minFilter = t[4] > 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  ci.mipmapMode = t[5] == 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  ci.addressModeU = AddressMode(t[0]);
  ci.addressModeV = AddressMode(t[1]);
  ci.addressModeW = AddressMode(t[2]);
  // Wrapping coordinates that never leave [0, 1] would only blend in texels
  // of the opposite edge at the border.
  if (in.unitRange) {
    if (t[0] == 1) ci.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (t[1] == 1) ci.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  }
  ci.mipLodBias = AsFloat(t[6]);
  ci.minLod = static_cast<float>(t[7]);
  // Without a mip filter both limits are equal, which pins sampling to one level: t[7] = 2 gives 2
  // to 2. Otherwise 1000 leaves the upper end open.
  ci.maxLod = t[5] != 0 ? 1000.0f : ci.minLod;
  ci.borderColor = BorderColourFor(t[29]);
  // A stage that asks for filter 3 itself follows its own limit in t[8], and the user's setting is
  // not consulted. The setting reaches only mipmapped, linearly minified colour stages, and a
  // setting of 1 still leaves anisotropy off.
  if (t[3] == 3 || t[4] == 3) {
    if (t[8] >= 2 && in.anisotropySupported) {
      ci.anisotropyEnable = VK_TRUE;
      ci.maxAnisotropy = static_cast<float>(std::min<uint32_t>(t[8], 16));
    }
  } else if (in.anisotropySetting != 0 && t[4] >= 2 && t[5] != 0 && in.depthKind == 0) {
    if (in.anisotropySetting >= 2 && in.anisotropySupported) {
      ci.anisotropyEnable = VK_TRUE;
      ci.maxAnisotropy = static_cast<float>(std::min<uint32_t>(in.anisotropySetting, 16));
    }
  }
  // Runs after the anisotropy choice because it overrides it; one linear filter out of the two is
  // enough to make both linear.
  if (in.depthKind != 0) {
    ci.compareEnable = VK_TRUE;
    ci.compareOp = ShadowCompareOp(state.renderStates[156]);
    const VkFilter filter = (t[4] > 1 || t[3] > 1) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.magFilter = ci.minFilter = filter;
    ci.anisotropyEnable = VK_FALSE;
    ci.maxAnisotropy = 0.0f;
  }
  // A format the device cannot filter linearly must not meet a linear,
  // mip-blending or anisotropic sampler.
  if (!in.linearFilterable) {
    ci.magFilter = ci.minFilter = VK_FILTER_NEAREST;
    ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.anisotropyEnable = VK_FALSE;
    ci.maxAnisotropy = 0.0f;
  }
  return ci;
}

// One answer for all two-float attributes together, not one per stage. False also covers "cannot
// tell", such as more than 4096 vertices, and merely keeps the wrap mode.
bool TexCoordsWithinUnitRange(const VertexAssembly& assembly) {
  if (!assembly.converted.empty()) return false;
  const uint32_t count = assembly.vertexCount;
  if (count < 1 || count > 4096) return false;
  bool any = false;
  for (uint32_t r = 0; r < 16; ++r) {
    if (!(assembly.attributeMask & (1u << r))) continue;
    const VertexAssembly::Attribute& a = assembly.attributes[r];
    if (a.fetchFormat != kFetchR32G32Float) continue;
    any = true;
    if (a.binding >= 16) return false;
    const VertexAssembly::Binding& b = assembly.bindings[a.binding];
    if (!b.data || b.stride == 0 || uint64_t{b.size} < uint64_t{count} * b.stride) return false;
    for (uint32_t v = 0; v < count; ++v) {
      const uint64_t at = uint64_t{v} * b.stride + a.offset;
      // The stream's size covers whole strides; an offset reaching past the
      // last vertex's stride must not read beyond it.
      if (at + 8 > b.size) return false;
      float xy[2];
      std::memcpy(xy, b.data + at, 8);
      // Written as a negated range test so that NaN fails too; the small margin absorbs rounding
      // at 0 and 1.
      for (float f : xy)
        if (!(f >= -0.0001f && f <= 1.0001f)) return false;
    }
  }
  // With no two-float attribute nothing was proved, so the answer is false.
  return any;
}

bool VulkanBackend::FormatFiltersLinear(VkFormat format) {
  const auto it = linearFilterable_.find(format);
  if (it != linearFilterable_.end()) return it->second;
  VkFormatProperties props{};
  // Without a physical device the properties stay zero, and the resulting false is remembered for
  // the format.
  if (physical_) Vk().GetPhysicalDeviceFormatProperties(physical_, format, &props);
  const bool linear = (props.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
  linearFilterable_.emplace(format, linear);
  return linear;
}

void VulkanBackend::PrepareSamplers(const GpuState* state, const VertexAssembly& assembly,
                                    const StageBindings& stages, VkSampler out[4]) {
  int unitRange = -1;  // computed once, only when a stage wraps
  const uint32_t anisotropy = app::AnisotropyLevel();
  for (uint32_t s = 0; s < 4; ++s) {
    const uint32_t* t = state->textureStageStates[s];
    SamplerInputs in;
    if (unitRange < 0 && (t[0] == 1 || t[1] == 1)) unitRange = TexCoordsWithinUnitRange(assembly) ? 1 : 0;
    in.unitRange = unitRange == 1;
    in.depthKind = stages.stages.stages[s].depthKind;
    // Depth stages sample either a cached depth texture or a depth Target.
    if (in.depthKind != 0)
      in.linearFilterable = FormatFiltersLinear(TextureHostFormat(0x2A)) && FormatFiltersLinear(VkFormat(depthFormat_));
    in.anisotropySupported = caps_.samplerAnisotropy;
    in.anisotropySetting = anisotropy;
    const VkSamplerCreateInfo ci = BuildSamplerCreateInfo(*state, s, in);
    SamplerSlot& slot = samplerSlots_[s];
    // Comparing the whole description spares an unchanged stage the hash and the map lookup.
    if (slot.sampler && std::memcmp(&slot.info, &ci, sizeof ci) == 0) {
      ++samplerFastHits_;
      out[s] = slot.sampler;
      continue;
    }
    const uint64_t key = HashBytes(&ci, sizeof ci, kTextureHashSeed);
    VkSampler sampler = VK_NULL_HANDLE;
    const auto it = samplers_.find(key);
    if (it != samplers_.end()) {
      sampler = it->second;
    } else if (device_ && Vk().CreateSampler(device_, &ci, nullptr, &sampler) == VK_SUCCESS) {
      samplers_.emplace(key, sampler);
      ++samplersCreated_;
    } else {
      static int logged = 0;
      if (logged < 8) {
        ++logged;
        app::LogPrint(3, "vulkan: vkCreateSampler failed for stage %u", s);
      }
      // The slot and the map stay as they were, so the next call with this description tries to
      // create it again.
      out[s] = defaultSampler_;
      continue;
    }
    // Description and handle are replaced together, since the slot test above takes one as proof
    // of the other.
    std::memcpy(&slot.info, &ci, sizeof ci);
    slot.sampler = sampler;
    out[s] = sampler;
  }
}

}  // namespace gpu
