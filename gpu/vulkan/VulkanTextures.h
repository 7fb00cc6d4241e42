#pragma once
// Textures and samplers of the Vulkan back end: the pure rules the texture
// and sampler steps of Draw follow (cache keys, stage dimensions, the sampler
// create info of a stage, the coordinate range test, cache ageing), kept
// apart from the device work so they can be checked on their own.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "gpu/GpuState.h"
#include "gpu/TextureFormats.h"
#include "gpu/VertexAssembly.h"

namespace gpu {

// Seed of the palette and sampler hashes.
constexpr uint64_t kTextureHashSeed = 0x14650FB0739D0383ull;

// Cache key of a texture: palette data address (0 without one) above the
// texture's data address.
inline uint64_t TextureCacheKey(uint32_t paletteAddress, uint32_t dataAddress) {
  return uint64_t{paletteAddress} << 32 | dataAddress;
}

// Dimension byte of a stage: 3 cube, 1 two-dimensional (depth below 2),
// else 2 volume.
uint8_t StageDimension(const TextureInfo& info);

// Depth compare kind of a depth format: 2 for the 16-bit ones (0x2C, 0x30),
// else 1; 0 for colour formats.
uint8_t DepthCompareKind(uint32_t code);

// Whether an entry whose last check is `lastCheck` (present count + 1 at the
// check) is removed by the prune at present count `presentCount`: it was last
// checked more than 600 presents before.
bool TextureEntryExpired(uint64_t lastCheck, uint64_t presentCount);

// The console's shadow compare function (render state 156) as a Vulkan
// compare op with its operands exchanged: the console compares the texel
// against the reference, Vulkan the reference against the texel.
VkCompareOp ShadowCompareOp(uint32_t function);

// What the sampler of a stage depends on beyond its stage states.
struct SamplerInputs {
  bool unitRange = false;         // the draw's 2D coordinates all lie in [0, 1]
  uint8_t depthKind = 0;          // the stage's depth compare kind
  bool linearFilterable = true;   // the stage's image format filters linearly
  bool anisotropySupported = false;
  uint32_t anisotropySetting = 0; // the `anisotropic_filtering` setting
};

// The 80-byte create info of stage `stage` (every byte not set is 0, padding
// included, so equal states compare and hash equal).
VkSamplerCreateInfo BuildSamplerCreateInfo(const GpuState& state, uint32_t stage, const SamplerInputs& in);

// True when the draw feeds the title's streams unconverted, has 1 to 4096
// vertices, at least one register of two floats, and every such register
// holds only values within [-0.0001, 1.0001] (NaN is outside). Any stream
// too short for its vertices gives false.
bool TexCoordsWithinUnitRange(const VertexAssembly& assembly);

}  // namespace gpu
