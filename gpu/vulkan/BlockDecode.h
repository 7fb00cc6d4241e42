#pragma once
// Compressed (DXT) textures on devices with and without BC support: the host
// format to create, and the CPU decoder used when the device cannot sample
// BC blocks itself.
#include <vulkan/vulkan.h>

#include <cstdint>

#include "gpu/vulkan/VulkanTypes.h"

namespace gpu {

// `kind` as in the texture format table: 1 DXT1, 2 DXT3, 3 DXT5. The BC
// format of the kind when the device samples BC blocks, else
// B8G8R8A8_UNORM, meaning the texture is decoded on the CPU first.
VkFormat CompressedHostFormat(uint8_t kind, const DeviceCaps& caps);

// Bytes of one 4x4 block of the kind: 8 for DXT1, 16 for DXT3 and DXT5.
uint32_t BlockBytes(uint8_t kind);

// Decodes width x height texels from rows of blocks into tightly packed BGRA
// bytes at `out` (width * height * 4 bytes). Reads at most `size` bytes of
// `blocks`; blocks past them decode as transparent black.
void DecodeBlocksToBgra(uint8_t kind, const uint8_t* blocks, uint64_t size, uint32_t width, uint32_t height,
                        uint8_t* out);

}  // namespace gpu
