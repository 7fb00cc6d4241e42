#pragma once
// The records the Vulkan back end is built from: device images, command
// segments with their upload rings, upload allocations and device choices.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "gpu/TextureFormats.h"
#include "gpu/VertexAssembly.h"
#include "gpu/shaders/ShaderKeys.h"

namespace gpu {

// One device image with its own memory and views. Owns its handles; destroyed
// at once (VulkanBackend::DestroyImage) when nothing in flight uses it, else
// through a segment's deferred work. `layout` is the only record of the layout
// the image is in after the last recorded barrier.
struct ImageRes {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;       // all aspects, levels and layers
  VkImageView depthView = VK_NULL_HANDLE;  // depth formats: level 0, layer 0, depth only
  uint32_t format = 0;
  uint32_t layout = VK_IMAGE_LAYOUT_UNDEFINED;
  uint32_t width = 0, height = 0;  // never 0 once created
  uint32_t layers = 1;             // array layers, or the depth of a 3D image
};

// A framebuffer a segment created for a target pass, destroyed at its release.
struct SegmentFramebuffer {
  VkRenderPass renderPass = VK_NULL_HANDLE;
  VkImageView colourView = VK_NULL_HANDLE;
  VkImageView depthView = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
};

// One of the three rotating submission units. Idle (fence signalled), open
// (recording; at most one of the back end's segments) or pending (submitted,
// fence not yet waited for). Its ring, pool and deferred work are reused only
// after its fence.
struct CommandSegment {
  VkCommandBuffer commandBuffer = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  bool pending = false;
  uint64_t submissionNumber = 0;
  uint64_t presentCountAtSubmit = 0;
  VkBuffer ringBuffer = VK_NULL_HANDLE;
  VkDeviceMemory ringMemory = VK_NULL_HANDLE;
  uint8_t* ringMapping = nullptr;
  bool ringCoherent = true;
  std::vector<VkDeviceMemory> flushList;
  uint64_t ringUsed = 0;
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
  uint32_t setsAllocated = 0;
  uint64_t generation = 0;
  VkSemaphore semaphore = VK_NULL_HANDLE;
  std::vector<SegmentFramebuffer> framebuffers;
  std::vector<std::function<void()>> deferred;
};

inline constexpr uint64_t kUploadRingSize = 0x4000000;  // 64 MiB per segment
inline constexpr uint32_t kSegmentSets = 8192;
inline constexpr uint32_t kVertexConstantsSize = 3072;
inline constexpr uint32_t kDrawConstantsSize = 2144;

// One upload allocation; empty (null buffer and pointer) means no memory.
struct Alloc {
  VkBuffer buffer = VK_NULL_HANDLE;
  uint64_t offset = 0;
  uint8_t* data = nullptr;
};

struct DeviceCaps {
  bool samplerAnisotropy = false;
  bool fillModeNonSolid = false;
  bool textureCompressionBC = false;
};

// Nanosecond totals: geometry, shader, texture, pipeline, constants,
// descriptor, record, signature.
struct DrawPhaseTotals {
  uint64_t ns[8] = {};
};

// The blit's constant block "B" at b1: the source area in texture coordinates
// and (gamma, keep alpha, samples per axis, colour multiplier).
struct BlitConstants {
  float uvrect[4];
  float opts[4];
};
static_assert(sizeof(BlitConstants) == 32);

// How a colour Target's picture lies in its surface's memory when written
// there: rows 64-byte aligned apart, or the texel order of a swizzled surface
// of `depth` slices (the picture fills the first). `bytes` is what the
// writes span from the surface's first byte.
struct GuestPictureLayout {
  uint8_t swizzled = 0;
  uint32_t depth = 1;
  uint64_t bytes = 0;
};

// The host image standing for one guest surface (colour or depth), at the
// back end's render scale. `drawn` says the GPU holds content guest memory
// lacks; `pendingUpload` that guest memory holds content a freshly made
// Target lacks (the next change check reports it, a clear of the whole
// Target forgets it); `shadow` is what the last read-back wrote to guest
// memory (packed rows of guest width words) when it wrote rows, else empty.
// `layout` is the surface's header as last decoded by GetTarget (`layoutKnown`
// 0: it did not decode), which says how its memory is laid out; a header that
// lays the memory out otherwise gets a Target of its own.
struct Target {
  ImageRes image;
  ImageRes sampleCopy;
  uint8_t depth = 0;
  uint32_t guestWidth = 0, guestHeight = 0;
  float horizontalOffset = 0.0f;  // extra guest columns on each side when widened
  uint32_t hostWidth = 0, hostHeight = 0;
  uint32_t guestAddress = 0;
  uint32_t guestByteSize = 0;
  uint64_t writeGeneration = 0;
  uint64_t contentHash = 0;
  uint8_t drawn = 0;
  uint8_t pendingUpload = 0;
  uint8_t layoutKnown = 0;
  TextureInfo layout;
  std::vector<uint32_t> shadow;
};

// What a dropped colour Target left in guest memory, kept by address until a
// Target is made there again: the generation and content hash at which the
// Target last matched guest memory, and whether guest memory then held its
// picture (not drawn since a read-back or write-back, or never taken in).
// A later generation, or bytes that differ from the hash (over `byteSize`
// bytes), were written by the title afterwards.
struct TargetHandover {
  uint64_t writeGeneration = 0;
  uint64_t contentHash = 0;
  uint32_t byteSize = 0;
  bool holdsPicture = false;
};

// Guest data address -> frame sequence of the surface's last use on the GPU.
using TargetLastUse = std::unordered_map<uint32_t, uint64_t>;

// What FindTarget saw for a surface descriptor.
struct TargetLookup {
  uint32_t guestAddress = 0;
  uint32_t guestWidth = 0, guestHeight = 0;
  uint64_t key = 0;
  Target* target = nullptr;
  bool sameSize = false;
  bool layoutKnown = false;  // the header decoded into `layout`
  TextureInfo layout;
};

// The copies of one surface that no-overwrite locks recorded: three host
// buffers taken in turn, each with the submission and present that carry it.
struct ReadBackRecord {
  ImageRes resolve;  // guest-size copy of a scaled or widened Target, reused
  VkBuffer buffer[3] = {};
  VkDeviceMemory memory[3] = {};
  uint64_t submission[3] = {};  // 0: empty
  uint64_t presentCount[3] = {};
  VkFence fence[3] = {};
  bool coherent[3] = {true, true, true};
  uint64_t consumed = 0;
  uint32_t width = 0, height = 0;
  uint32_t nextSlot = 0;
  GuestPictureLayout layout;  // how a copy is written into the surface
  TextureInfo surface;        // the header of the surface the copies were taken from
  // The content hash (over `hashBytes`) of guest memory right after the last
  // copy written there: those bytes are the back end's, not the title's.
  uint32_t hashBytes = 0;
  uint64_t writtenHash = 0;
  bool hashWritten = false;
};

// What the texture step made ready for one draw (zeroed at its start), read
// by the pixel shader key (`stages` is its stage-kind argument), the draw
// constants and the descriptor set. Indexed by stage.
struct StageBindings {
  StageTextureInfo stages{};   // dimension, linear, depth compare kind, flags
  VkImageView views[4] = {};   // null: the stage samples the placeholder texture
  TextureInfo headers[4] = {};
  uint8_t hasTexture[4] = {};  // the header decoded
  uint8_t isTarget[4] = {};    // the stage samples a Target
  float spreadFactor[4] = {};  // > 0 with spread sampling: the Target's render scale
};

// A host image made from a title texture, in the back end's texture cache
// keyed by (palette address << 32) | data address. `lastCheck` is the present
// count + 1 at the last content check (0: never checked).
struct TextureCacheEntry {
  ImageRes image;
  TextureInfo header;
  uint32_t format = 0;  // VkFormat of `image`
  uint32_t levels = 0;
  uint64_t contentHash = 0;
  uint64_t lastCheck = 0;
  uint64_t paletteHash = 0;
};

// The sampler a stage used last and the create info it was made from; an
// identical create info reuses it without hashing.
struct SamplerSlot {
  VkSamplerCreateInfo info{};
  VkSampler sampler = VK_NULL_HANDLE;
};

}  // namespace gpu
