// The texture step on lavapipe: title textures of every kind uploaded into
// host images whose texels are read back and compared with what the guest
// bytes say; the cache (hits, content checks once per present, re-uploads,
// reshaping, pruning); Targets sampled directly or through a copy; and guest
// addresses that lead nowhere.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "gpu/vulkan/VulkanTextures.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

// Writes texture headers and texels into guest memory, runs the back end's texture stage step on
// them, and compares the resulting bindings, host texels, cache counters and log lines with values
// worked out from the guest bytes. A header holds a physical data address, while cache entries are
// looked up by the virtual one. A test fills memory and points the GpuState at headers before it
// calls Prepare; Entry then finds what the step cached, and Read copies its texels back. The
// step's behaviour also depends on the back end's own counters, capability flags and function
// table, so several tests change these by hand between two Prepare calls.
constexpr uint32_t kHeaders = 0x00500000;   // texture headers (user space)
// kData and kDataVirtual name the same memory. Headers and Put take the first; Entry and the log
// texts use the second, so an offset added to one has to be added to the other.
constexpr uint32_t kData = 0x00600000;      // physical; the title sees 0x80600000
constexpr uint32_t kDataVirtual = 0x80600000;

// Takes the place of CreateImage in the Vulkan function table, so its signature has to match that
// entry point exactly. It leaves the output handle unwritten, as a caller must go by the result
// code.
VKAPI_ATTR VkResult VKAPI_CALL FailImage(VkDevice, const VkImageCreateInfo*, const VkAllocationCallbacks*, VkImage*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL FailBuffer(VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*,
                                          VkBuffer*) {
  return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// Packs the channels so that the value's little-endian bytes are B, G, R, A, the layout of a
// B8G8R8A8 texel read as one word. Bgra(0, 0, 255, 255) is opaque red, 0xFFFF0000.
uint32_t Bgra(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  return uint32_t{b} | uint32_t{g} << 8 | uint32_t{r} << 16 | uint32_t{a} << 24;
}

// Morton index with bits handed to x, then y, then z while each still needs them.
uint32_t Swizzle(uint32_t x, uint32_t y, uint32_t z, uint32_t w, uint32_t h, uint32_t d) {
  // An axis stops taking bits once its size is covered, so the longer axis gets the top bits in a
  // row, and an axis of size 1 gets none. In an 8 x 4 level, (5, 2) takes x bit 1, y bit 0, x bit
  // 0, y bit 1, x bit 1 from the lowest up, which is 1 + 8 + 16 = 25. The sizes passed here are
  // powers of two.
  uint32_t index = 0, bit = 0;
  for (uint32_t r = 0; (1u << r) < w || (1u << r) < h || (1u << r) < d; ++r) {
    if ((1u << r) < w) index |= ((x >> r) & 1) << bit++;
    if ((1u << r) < h) index |= ((y >> r) & 1) << bit++;
    if ((1u << r) < d) index |= ((z >> r) & 1) << bit++;
  }
  return index;
}

// Adds guest texture helpers to the headless back end `b` and the captured `log`. GoogleTest
// builds a new fixture for each test, so stages, counters and cache entries do not carry over from
// one to the next.
class VulkanTextures : public vktest::HeadlessBackendTest {
 protected:
  VulkanTextures() : HeadlessBackendTest(kHeaders, 0x2000) {}
  void SetUp() override {
    HeadlessBackendTest::SetUp();
    state = std::make_unique<GpuState>();
  }

  // A swizzled (or compressed) texture header in slot `slot`.
  uint32_t Texture(uint32_t slot, uint32_t code, uint32_t log2w, uint32_t log2h, uint32_t levels, uint32_t data,
                   bool cube = false, uint32_t log2d = 0) {
    // The cube flag is bit 2, the number of dimensions starts at bit 4, the format code at bit 8,
    // and the level count and three log2 sizes take four bits each from bit 16. An 8 x 4 texture
    // of code 0x06 with two levels gives 0x02320620. Levels and log2 sizes above 15 would spill
    // into the next field.
    const uint32_t format = (cube ? 4u : 0u) | (log2d ? 3u : 2u) << 4 | code << 8 | levels << 16 | log2w << 20 |
                            log2h << 24 | log2d << 28;
    return Header(slot, data, format, 0);
  }
  // A linear texture header (rows of `pitch` bytes, a multiple of 64).
  uint32_t Linear(uint32_t slot, uint32_t code, uint32_t w, uint32_t h, uint32_t pitch, uint32_t data) {
    // The size word holds width - 1 and height - 1 in 12 bits each and the pitch in 64-byte units,
    // less one, above them. 5 x 3 with a pitch of 64 gives 0x2004. A pitch below 64 would wrap
    // round, and a width above 4096 would run into the height.
    return Header(slot, data, 2u << 4 | code << 8 | 1u << 16, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24);
  }
  // Writes five words at a spacing of 32 bytes per slot and returns the header's address for
  // state->textures or state->palettes. Using a slot again rewrites the header in place, so state
  // that already points at it sees the new contents.
  uint32_t Header(uint32_t slot, uint32_t data, uint32_t format, uint32_t size) {
    const uint32_t header = kHeaders + slot * 32;
    const uint32_t words[5] = {0x40001, data, 0, format, size};
    EXPECT_TRUE(kernel::WriteGuest(header, words, sizeof words));
    return header;
  }
  // Translates the physical address before writing. ASSERT_TRUE returns from this helper only, so
  // a failed write marks the test as failed but the test body goes on.
  void Put(uint32_t physical, const void* bytes, size_t size) {
    ASSERT_TRUE(kernel::WriteGuest(kernel::PhysicalToVirtual(physical), bytes, size));
  }

  // Starts from new StageBindings on each call, so a result shows only what this call decided.
  // What persists between calls is in the back end: its cache, its Targets and its counters.
  gpu::StageBindings Prepare() {
    gpu::StageBindings out;
    b.PrepareTextureStages(state.get(), assembly, out);
    return out;
  }
  // Gives null when nothing is cached for the pair of addresses. It uses find because operator[]
  // would insert an empty entry and upset the cache sizes that the tests count. The key takes the
  // palette address first, the reverse of this helper's arguments.
  gpu::TextureCacheEntry* Entry(uint32_t dataVirtual, uint32_t paletteVirtual = 0) {
    const auto it = b.textureCache_.find(gpu::TextureCacheKey(paletteVirtual, dataVirtual));
    return it == b.textureCache_.end() ? nullptr : &it->second;
  }

  // One subresource of an image as tightly packed bytes (submits and waits).
  std::vector<uint8_t> Read(gpu::ImageRes& image, VkImageAspectFlags aspect, uint32_t level, uint32_t layer,
                            VkExtent3D extent, uint64_t size) {
    std::vector<uint8_t> out;
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint8_t* map;
    bool coherent;
    // `size` has to cover what the copy writes: texels times texel size, or whole blocks for a
    // compressed image.
    EXPECT_TRUE(b.CreateHostBuffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, memory, map, coherent));
    b.BeginSegment();
    b.TransitionImage(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // Row length and image height stay zero, which tells Vulkan that the buffer is tightly packed.
    // That is why callers can index the result as y * width + x.
    VkBufferImageCopy region{};
    region.imageSubresource = {aspect, level, layer, 1};
    region.imageExtent = extent;
    VkCommandBuffer cb = b.CurrentSegment().commandBuffer;
    gpu::Vk().CmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
    // Waiting for the submission does not by itself make transfer writes visible to the host. This
    // barrier does, and it has to be recorded after the copy.
    VkBufferMemoryBarrier hb{};
    hb.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    hb.buffer = buffer;
    hb.size = VK_WHOLE_SIZE;
    gpu::Vk().CmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &hb,
                                 0, nullptr);
    // The image ends in the shader-read layout whatever layout it came in with, so a test that
    // checks image.layout has to do so before reading the image back.
    b.TransitionImage(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The submission has to be complete here, since the mapped bytes are read next and the buffer
    // that the commands write to is then destroyed.
    EXPECT_TRUE(b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE));
    out.assign(map, map + size);
    gpu::Vk().UnmapMemory(b.device_, memory);
    gpu::Vk().DestroyBuffer(b.device_, buffer, nullptr);
    gpu::Vk().FreeMemory(b.device_, memory, nullptr);
    return out;
  }
  std::vector<uint32_t> ReadColour(gpu::ImageRes& image, uint32_t level, uint32_t layer, uint32_t w, uint32_t h,
                                   uint32_t d = 1) {
    // Suits only formats of four bytes per texel. `w`, `h` and `d` are the sizes of the chosen
    // level, not of level 0, and for a volume the slices follow one another, w * h texels apart.
    const std::vector<uint8_t> bytes =
        Read(image, VK_IMAGE_ASPECT_COLOR_BIT, level, layer, {w, h, d}, uint64_t{w} * h * d * 4);
    std::vector<uint32_t> texels(bytes.size() / 4);
    std::memcpy(texels.data(), bytes.data(), bytes.size());
    return texels;
  }

  std::unique_ptr<GpuState> state;
  gpu::VertexAssembly assembly;
};

TEST_F(VulkanTextures, SwizzledArgbWithMipLevels) {
  // 8 x 4, two levels: the second level (4 x 2) follows the first.
  std::vector<uint32_t> guest(8 * 4 + 4 * 2);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x) guest[Swizzle(x, y, 0, 8, 4, 1)] = 0xFF000000u | x << 16 | y << 8 | 0x11;
  // Level 1 starts at texel 32, right after the 8 x 4 texels of level 0, and is swizzled by its
  // own size of 4 x 2. Its blue 0x22 and alpha 0x80 differ from level 0, so texels taken from the
  // wrong level would show.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) guest[32 + Swizzle(x, y, 0, 4, 2, 1)] = 0x80000000u | x << 16 | y << 8 | 0x22;
  Put(kData, guest.data(), guest.size() * 4);
  state->textures[0] = Texture(0, 0x06, 3, 2, 2, kData);
  const gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.hasTexture[0], 1);
  EXPECT_EQ(s.stages.stages[0].kind, 1);
  EXPECT_EQ(s.stages.stages[0].linear, 0);
  EXPECT_EQ(s.headers[0].width, 8u);
  EXPECT_EQ(s.views[1], VK_NULL_HANDLE);
  gpu::TextureCacheEntry* e = Entry(kDataVirtual);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(s.views[0], e->image.view);
  EXPECT_EQ(e->format, uint32_t{VK_FORMAT_B8G8R8A8_UNORM});
  EXPECT_EQ(e->levels, 2u);
  const std::vector<uint32_t> level0 = ReadColour(e->image, 0, 0, 8, 4);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(level0[y * 8 + x], Bgra(0x11, y, x, 0xFF)) << x << "," << y;
  const std::vector<uint32_t> level1 = ReadColour(e->image, 1, 0, 4, 2);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(level1[y * 4 + x], Bgra(0x22, y, x, 0x80)) << x << "," << y;
}

TEST_F(VulkanTextures, LinearRowsAndSixteenBitTexels) {
  // 5 x 3 linear A8R8G8B8 in rows of 64 bytes.
  std::vector<uint32_t> rows(16 * 3, 0xDEADBEEF);
  // Each row is 16 texels long in memory but only 5 are picture; the rest keep the filler. An
  // upload that ignored the pitch would take texel (0, 1) from rows[5], which is filler, rather
  // than from rows[16].
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) rows[y * 16 + x] = 0x40000000u | (x * 10) << 16 | (y * 20) << 8 | 7;
  Put(kData, rows.data(), rows.size() * 4);
  // 4 x 4 swizzled R5G6B5: pure red and pure green by rows.
  std::vector<uint16_t> rgb(16);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) rgb[Swizzle(x, y, 0, 4, 4, 1)] = y < 2 ? 0xF800 : 0x07E0;
  Put(kData + 0x1000, rgb.data(), rgb.size() * 2);
  state->textures[0] = Linear(0, 0x12, 5, 3, 64, kData);
  state->textures[2] = Texture(1, 0x05, 2, 2, 1, kData + 0x1000);
  const gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.stages.stages[0].linear, 1);
  EXPECT_EQ(s.stages.stages[2].linear, 0);
  ASSERT_NE(s.views[0], VK_NULL_HANDLE);
  ASSERT_NE(s.views[2], VK_NULL_HANDLE);
  const std::vector<uint32_t> a = ReadColour(Entry(kDataVirtual)->image, 0, 0, 5, 3);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) EXPECT_EQ(a[y * 5 + x], Bgra(7, y * 20, x * 10, 0x40));
  const std::vector<uint32_t> c = ReadColour(Entry(kDataVirtual + 0x1000)->image, 0, 0, 4, 4);
  // The 16-bit texels arrive widened to four bytes: full red or green becomes 255, and the alpha
  // that the format lacks reads as 255. Texels 0 to 7 are the two upper rows.
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(c[i], i < 8 ? Bgra(0, 0, 255, 255) : Bgra(0, 255, 0, 255)) << i;
}

// DXT blocks: one red block at the top left, blue elsewhere (DXT1), alpha
// from the explicit (DXT3) or interpolated (DXT5) alpha block.
struct DxtCase {
  uint32_t code;
  // 1, 2 and 3 stand for DXT1, DXT3 and DXT5. The value selects the block layout in DxtBlock and
  // the expected BC format in the test.
  uint8_t kind;
  // Value forced into the back end's capability flag: true expects the blocks to be kept as they
  // are, false expects them decoded to B8G8R8A8.
  bool bc;
  uint32_t alpha;  // expected alpha of every texel
};

class VulkanDxt : public VulkanTextures, public ::testing::WithParamInterface<DxtCase> {};

// Builds one 4 x 4 block: 8 bytes of colour for kind 1, or 8 bytes of alpha followed by the colour
// for the others. colour0 is numerically greater than colour1, which selects DXT1's four-colour
// mode, without transparent texels, hence the expected alpha of 255.
std::vector<uint8_t> DxtBlock(uint8_t kind, bool red) {
  // colour0 red 0xF800, colour1 blue 0x001F; index 0 picks colour0, 1 colour1.
  const uint8_t colour[8] = {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0};
  // A four-bit alpha widens to eight bits by a factor of 17, so 8 becomes 136, the 0x88 that the
  // DXT3 cases expect.
  const uint8_t explicitAlpha[8] = {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88};  // every alpha 8 of 15
  const uint8_t interpolated[8] = {0xFF, 0x00, 0x49, 0x92, 0x24, 0x49, 0x92, 0x24};   // every index 1: alpha1 = 0
  std::vector<uint8_t> block(kind == 1 ? 8 : 16);
  size_t at = 0;
  if (kind != 1) {
    std::memcpy(block.data(), kind == 2 ? explicitAlpha : interpolated, 8);
    at = 8;
  }
  std::memcpy(block.data() + at, colour, 8);
  // 0x55 is the two-bit index 1 four times over, so the four bytes make all 16 texels pick
  // colour1, blue. Left at zero, they pick colour0, red.
  if (!red) std::memset(block.data() + at + 4, 0x55, 4);
  return block;
}

TEST_P(VulkanDxt, UploadsBlocksOrDecodesThem) {
  const DxtCase c = GetParam();
  // Has to be set before Prepare, because the format of the host image is chosen when the entry is
  // made.
  b.caps_.textureCompressionBC = c.bc;
  std::vector<uint8_t> guest;
  for (int i = 0; i < 4; ++i) {
    // An 8 x 8 level is two by two blocks stored row by row, so block 0, the red one, covers x and
    // y from 0 to 3.
    const std::vector<uint8_t> block = DxtBlock(c.kind, i == 0);
    guest.insert(guest.end(), block.begin(), block.end());
  }
  Put(kData, guest.data(), guest.size());
  state->textures[1] = Texture(0, c.code, 3, 3, 1, kData);
  const gpu::StageBindings s = Prepare();
  gpu::TextureCacheEntry* e = Entry(kDataVirtual);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(s.views[1], e->image.view);
  if (c.bc) {
    const VkFormat bc[] = {VK_FORMAT_UNDEFINED, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, VK_FORMAT_BC2_UNORM_BLOCK,
                           VK_FORMAT_BC3_UNORM_BLOCK};
    EXPECT_EQ(e->format, uint32_t{bc[c.kind]});
    // The extent is given in texels but the size in block bytes: 32 for DXT1 and 64 for the other
    // two. Equal bytes show that the blocks went up without being decoded.
    EXPECT_EQ(Read(e->image, VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, {8, 8, 1}, guest.size()), guest);
    return;
  }
  EXPECT_EQ(e->format, uint32_t{VK_FORMAT_B8G8R8A8_UNORM});
  const std::vector<uint32_t> texels = ReadColour(e->image, 0, 0, 8, 8);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) {
      const bool red = x < 4 && y < 4;
      EXPECT_EQ(texels[y * 8 + x], red ? Bgra(0, 0, 255, c.alpha) : Bgra(255, 0, 0, c.alpha)) << x << "," << y;
    }
}

// Runs each of the three kinds twice, first with block compression on and then with it off. The
// expected alpha is the same both ways.
INSTANTIATE_TEST_SUITE_P(Formats, VulkanDxt,
                         ::testing::Values(DxtCase{0x0C, 1, true, 255}, DxtCase{0x0E, 2, true, 0x88},
                                           DxtCase{0x0F, 3, true, 0}, DxtCase{0x0C, 1, false, 255},
                                           DxtCase{0x0E, 2, false, 0x88}, DxtCase{0x0F, 3, false, 0}));

TEST_F(VulkanTextures, CompressedSixBySixBecomesOneEightByEightLevel) {
  // Blocks follow one another whatever the header's pitch says.
  std::vector<uint8_t> guest(64 * 2, 0);
  const std::vector<uint8_t> red = DxtBlock(1, true);
  // 6 x 6 texels need two by two blocks, 32 bytes in a row. The pitch of 64 would put the second
  // block row at byte 64, where the guest bytes are zero and decode to black, so following it
  // would fail the all-red check below.
  for (int i = 0; i < 4; ++i) std::copy(red.begin(), red.end(), guest.begin() + i * 8);
  Put(kData, guest.data(), guest.size());
  state->textures[0] = Linear(0, 0x0C, 6, 6, 64, kData);
  for (bool bc : {true, false}) {
    b.caps_.textureCompressionBC = bc;
    const gpu::StageBindings s = Prepare();
    gpu::TextureCacheEntry* e = Entry(kDataVirtual);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(s.views[0], VK_NULL_HANDLE);
    EXPECT_EQ(e->image.width, 8u);
    EXPECT_EQ(e->image.height, 8u);
    EXPECT_EQ(e->levels, 1u);
    if (!bc) {
      const std::vector<uint32_t> texels = ReadColour(e->image, 0, 0, 8, 8);
      for (uint32_t t : texels) EXPECT_EQ(t, Bgra(0, 0, 255, 255));
    }
    // Emptying the cache makes the second round create its image under the other setting instead
    // of finding the first round's. The image is handed over before the entry goes, because
    // recorded commands can still refer to it; `e` must not be used after the clear.
    b.DeferDestroyImage(e->image);
    b.textureCache_.clear();
  }
}

TEST_F(VulkanTextures, PaletteTextureFollowsItsPalette) {
  std::vector<uint8_t> indices(16);
  // The indices are stored in swizzled order, so the expected colour has to go through Swizzle as
  // well. Texel (3, 2) lies at position 13 and so uses palette entry 13 % 4 = 1.
  for (uint32_t i = 0; i < 16; ++i) indices[i] = static_cast<uint8_t>(i % 4);
  Put(kData, indices.data(), indices.size());
  std::vector<uint32_t> paletteA(256, 0), paletteB(256, 0);
  for (uint32_t i = 0; i < 4; ++i) {
    paletteA[i] = 0xFF000000u | (i * 0x40) << 16;  // reds
    paletteB[i] = 0xFF000000u | (i * 0x40);        // blues
  }
  Put(kData + 0x1000, paletteA.data(), 1024);
  Put(kData + 0x2000, paletteB.data(), 1024);
  state->textures[0] = Texture(0, 0x0B, 2, 2, 1, kData);
  state->palettes[0] = Header(1, kData + 0x1000, 0, 0);
  gpu::StageBindings s = Prepare();
  gpu::TextureCacheEntry* e = Entry(kDataVirtual, kDataVirtual + 0x1000);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(s.views[0], e->image.view);
  std::vector<uint32_t> texels = ReadColour(e->image, 0, 0, 4, 4);
  // Captures `texels` by reference, so they have to be read back again before each call, or the
  // old picture is compared.
  auto expectPalette = [&](const std::vector<uint32_t>& palette) {
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x)
        EXPECT_EQ(texels[y * 4 + x], palette[indices[Swizzle(x, y, 0, 4, 4, 1)]]) << x << "," << y;
  };
  expectPalette(paletteA);

  // The palette changes within the same present: hashed again and re-uploaded.
  const uint64_t uploads = b.textureUploads_;
  std::vector<uint32_t> paletteC = paletteA;
  paletteC[2] = 0xFF00FF00u;
  Put(kData + 0x1000, paletteC.data(), 1024);
  // presentCount_ has not moved, and the texture's own bytes are the same. Only the palette check
  // can cause this upload; texture content alone would wait for the next present.
  s = Prepare();
  EXPECT_EQ(b.textureUploads_, uploads + 1);
  texels = ReadColour(e->image, 0, 0, 4, 4);
  expectPalette(paletteC);

  // The same data with another palette is another entry.
  state->palettes[0] = Header(1, kData + 0x2000, 0, 0);
  s = Prepare();
  // Slot 1 was rewritten in place, so the palette header's address is the same as before. The new
  // entry comes from the palette data address inside the header, which is the one used in the key.
  gpu::TextureCacheEntry* other = Entry(kDataVirtual, kDataVirtual + 0x2000);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(b.textureCache_.size(), 2u);
  texels = ReadColour(other->image, 0, 0, 4, 4);
  expectPalette(paletteB);
}

TEST_F(VulkanTextures, CubeFacesAndVolumeSlices) {
  // Cube 4 x 4, one level: faces 128 bytes apart (64 bytes rounded up to 128).
  std::vector<uint32_t> cube(6 * 32, 0);
  // A face starts every 32 texels although it fills only 16, so face 3 begins at texel 96. Each
  // texel carries its face, row and column, so a wrong stride or order shows up in the values.
  for (uint32_t f = 0; f < 6; ++f)
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x) cube[f * 32 + Swizzle(x, y, 0, 4, 4, 1)] = 0xFF000000u | f << 16 | y << 8 | x;
  Put(kData, cube.data(), cube.size() * 4);
  // Volume 4 x 4 x 4.
  std::vector<uint32_t> volume(64);
  // All three axes share the low bits here: (1, 2, 3) gives 1 + 4 + 16 + 32 = 53.
  for (uint32_t z = 0; z < 4; ++z)
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x) volume[Swizzle(x, y, z, 4, 4, 4)] = 0xFF000000u | z << 16 | y << 8 | x;
  Put(kData + 0x1000, volume.data(), volume.size() * 4);
  state->textures[0] = Texture(0, 0x06, 2, 2, 1, kData, true);
  state->textures[1] = Texture(1, 0x06, 2, 2, 1, kData + 0x1000, false, 2);
  const gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.stages.stages[0].kind, 3);
  EXPECT_EQ(s.stages.stages[1].kind, 2);
  gpu::TextureCacheEntry* c = Entry(kDataVirtual);
  gpu::TextureCacheEntry* v = Entry(kDataVirtual + 0x1000);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(c->image.layers, 6u);
  for (uint32_t f : {0u, 3u, 5u}) {
    const std::vector<uint32_t> face = ReadColour(c->image, 0, f, 4, 4);
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(face[y * 4 + x], Bgra(x, y, f, 255)) << f;
  }
  // A volume is one layer with depth, so a single copy fetches its four slices, whereas the cube's
  // faces are layers and are read one at a time.
  const std::vector<uint32_t> slices = ReadColour(v->image, 0, 0, 4, 4, 4);
  for (uint32_t z = 0; z < 4; ++z)
    for (uint32_t y = 0; y < 4; ++y)
      for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(slices[z * 16 + y * 4 + x], Bgra(x, y, z, 255));
}

TEST_F(VulkanTextures, DepthTexturesBecomeDepthImages) {
  std::vector<uint16_t> d16(16);
  // 15 * 4369 = 65535, so the 16 texels step evenly from 0 to 1 over the whole 16-bit range.
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) d16[Swizzle(x, y, 0, 4, 4, 1)] = static_cast<uint16_t>((y * 4 + x) * 4369);
  Put(kData, d16.data(), d16.size() * 2);
  std::vector<uint32_t> d24(16);
  // 15 * 0x111111 is 0xFFFFFF, the largest 24-bit depth. The low byte is set to a non-zero value
  // so that mixing it into the depth would exceed the tolerance below.
  for (uint32_t i = 0; i < 16; ++i) d24[i] = (i * 0x111111u) << 8 | 0x5A;  // stencil byte below
  Put(kData + 0x1000, d24.data(), d24.size() * 4);
  state->textures[0] = Texture(0, 0x2C, 2, 2, 1, kData);
  state->textures[1] = Linear(1, 0x2E, 4, 4, 64, kData + 0x1000);
  const gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.stages.stages[0].depthKind, 2);
  EXPECT_EQ(s.stages.stages[1].depthKind, 1);
  gpu::TextureCacheEntry* e = Entry(kDataVirtual);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->format, uint32_t{VK_FORMAT_D32_SFLOAT});
  // A depth stage is bound through the image's depthView, not the `view` that the colour tests
  // compare with.
  EXPECT_EQ(s.views[0], e->image.depthView);
  const std::vector<uint8_t> bytes = Read(e->image, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, {4, 4, 1}, 64);
  for (uint32_t i = 0; i < 16; ++i) {
    float f;
    std::memcpy(&f, bytes.data() + i * 4, 4);
    EXPECT_NEAR(f, i * 4369 / 65535.0, 1e-6) << i;
  }
  gpu::TextureCacheEntry* lin = Entry(kDataVirtual + 0x1000);
  ASSERT_NE(lin, nullptr);
  // The 16 values written fill just one row of 64 bytes, so only row 0, holding d24[0] to d24[3],
  // has known contents to compare.
  const std::vector<uint8_t> row = Read(lin->image, VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, {4, 1, 1}, 16);
  for (uint32_t i = 0; i < 4; ++i) {
    float f;
    std::memcpy(&f, row.data() + i * 4, 4);
    EXPECT_NEAR(f, i * 0x111111u / 16777215.0, 1e-6) << i;
  }
  // The sampler of a depth stage compares and suits the image's filtering.
  VkSampler samplers[4];
  state->textureStageStates[0][3] = state->textureStageStates[0][4] = 2;
  // Takes the bindings that Prepare returned, so it has to run after it with the same state.
  b.PrepareSamplers(state.get(), assembly, s, samplers);
  EXPECT_EQ(b.samplerSlots_[0].info.compareEnable, VK_TRUE);
  // Vulkan allows linear filtering only for formats that report support for it, so without that
  // support the sampler has to fall back to nearest even though the stage states were set
  // otherwise.
  if (!b.FormatFiltersLinear(VK_FORMAT_D32_SFLOAT)) {
    EXPECT_EQ(b.samplerSlots_[0].info.magFilter, VK_FILTER_NEAREST);
  }
}

TEST_F(VulkanTextures, ContentIsCheckedOncePerPresent) {
  std::vector<uint32_t> texels(16, 0xFF112233u);
  Put(kData, texels.data(), 64);
  const uint32_t header = Texture(0, 0x06, 2, 2, 1, kData);
  state->textures[0] = header;
  state->textures[3] = header;  // two stages, one entry
  gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.views[0], s.views[3]);
  EXPECT_EQ(b.textureCache_.size(), 1u);
  EXPECT_EQ(b.texturesCreated_, 1u);
  EXPECT_EQ(b.textureUploads_, 1u);
  // Both stages name the same data, so the second one neither checks nor uploads again.
  EXPECT_EQ(b.textureContentChecks_, 1u);
  gpu::TextureCacheEntry* e = Entry(kDataVirtual);
  // The present is stored plus one, so an entry checked during present 0 holds 1. The pruning test
  // computes its ages from the same offset.
  EXPECT_EQ(e->lastCheck, b.presentCount_ + 1);

  // Written and marked within the present: the image stands until the next.
  texels.assign(16, 0xFF445566u);
  Put(kData, texels.data(), 64);
  gpu::BumpTextureGeneration(header);
  s = Prepare();
  EXPECT_EQ(b.textureContentChecks_, 1u);
  EXPECT_EQ(ReadColour(e->image, 0, 0, 4, 4)[5], 0xFF112233u);
  // Raised by hand in place of a real present; this alone makes the entry due for another check.
  ++b.presentCount_;
  s = Prepare();
  EXPECT_EQ(b.textureContentChecks_, 2u);
  EXPECT_EQ(b.textureUploads_, 2u);
  EXPECT_EQ(ReadColour(e->image, 0, 0, 4, 4)[5], 0xFF445566u);

  // Unchanged at the next present: checked, not uploaded.
  ++b.presentCount_;
  s = Prepare();
  EXPECT_EQ(b.textureContentChecks_, 3u);
  EXPECT_EQ(b.textureUploads_, 2u);

  // A write without a mark is found by the content hash.
  texels[0] = 0xFF000001u;
  // BumpTextureGeneration is deliberately not called, so the changed bytes can be noticed only by
  // looking at the content itself.
  Put(kData, texels.data(), 64);
  ++b.presentCount_;
  s = Prepare();
  EXPECT_EQ(b.textureUploads_, 3u);
  EXPECT_EQ(ReadColour(e->image, 0, 0, 4, 4)[0], 0xFF000001u);

  // A new shape replaces the image at once.
  const VkImage before = e->image.image;
  // Rewrites slot 0 as 8 x 4 at the same data address without advancing presentCount_. The key
  // stays the same, so the existing entry gets a new image, and a change of shape does not wait
  // for the next present as changed texels do.
  state->textures[0] = state->textures[3] = Texture(0, 0x06, 3, 2, 1, kData);
  s = Prepare();
  EXPECT_NE(e->image.image, before);
  EXPECT_EQ(e->image.width, 8u);
  EXPECT_EQ(b.texturesCreated_, 2u);
  EXPECT_EQ(b.textureCache_.size(), 1u);
}

TEST_F(VulkanTextures, PruningKeepsSixHundredAndDropsSixHundredOne) {
  // Ages counted from the present of the last check to the pruning present.
  const uint64_t now = 1200;
  // Makes entries that were checked in the present `now` and have no image behind them. Their keys
  // start at 0x10000000, so they cannot clash with the small keys added by hand.
  auto fill = [&](size_t count) {
    b.textureCache_.clear();
    for (uint32_t i = 0; i < count; ++i) b.textureCache_[0x10000000u + i].lastCheck = now + 1;
  };
  // 2047 plus the two entries below makes 2049, one above the threshold, and 1200 is a multiple of
  // 60, so pruning runs. Entry 1 stores 601, an age of 600, and stays; entry 2 stores 600, an age
  // of 601, and goes.
  fill(2047);
  b.textureCache_[1].lastCheck = (now - 600) + 1;
  b.textureCache_[2].lastCheck = (now - 601) + 1;
  b.presentCount_ = now;
  b.PruneTextureCache();
  EXPECT_EQ(b.textureCache_.size(), 2048u);
  EXPECT_TRUE(b.textureCache_.count(1));
  EXPECT_FALSE(b.textureCache_.count(2));

  // Not above 2048 entries, or not a 60th present: nothing goes.
  fill(2046);
  // These two bring the cache to exactly 2048. They are 1200 presents old, yet they stay, because
  // the count has to exceed 2048 before ages matter.
  b.textureCache_[2].lastCheck = 1;
  b.textureCache_[3].lastCheck = 1;
  b.PruneTextureCache();
  EXPECT_EQ(b.textureCache_.size(), 2048u);
  // Now the count is 2049, but 1201 is not a multiple of 60, so the three old entries stay until
  // present 1260. By then the others are only 60 presents old.
  b.textureCache_[4].lastCheck = 1;
  b.presentCount_ = now + 1;
  b.PruneTextureCache();
  EXPECT_EQ(b.textureCache_.size(), 2049u);
  b.presentCount_ = now + 60;
  b.PruneTextureCache();
  EXPECT_EQ(b.textureCache_.size(), 2046u);

  // The first argument is a stored lastCheck, one more than its present. 601 at present 1200 is an
  // age of 600 and is kept; 600 is an age of 601 and expires. A stored 0 counts as older than
  // present 0, so it expires at 600.
  EXPECT_FALSE(gpu::TextureEntryExpired(601, 1200));
  EXPECT_TRUE(gpu::TextureEntryExpired(600, 1200));
  EXPECT_TRUE(gpu::TextureEntryExpired(0, 600));

  // A pruned entry's image goes after the GPU is done with it.
  b.textureCache_.clear();
  std::vector<uint32_t> texels(16, 0xFF0000FFu);
  Put(kData, texels.data(), 64);
  state->textures[0] = Texture(0, 0x06, 2, 2, 1, kData);
  b.presentCount_ = 0;
  Prepare();
  // The real texture was checked at present 0 and is 660 presents old at the prune below. The
  // filler's 700 lies ahead of 660 and must count as fresh, not wrap round to a huge age.
  for (uint32_t i = 0; i < 2048; ++i) b.textureCache_[0x10000000u + i].lastCheck = 700;
  b.presentCount_ = 660;
  b.PruneTextureCache();
  EXPECT_EQ(Entry(kDataVirtual), nullptr);
  EXPECT_EQ(b.textureCache_.size(), 2048u);
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
}

TEST_F(VulkanTextures, AddressesOutsideGuestMemoryReadNothing) {
  // Data on pages never committed, data running past the 4 GB end, a header
  // that is no texture, and a palette header that cannot be read.
  state->textures[0] = Texture(0, 0x06, 4, 4, 1, 0x10000000);
  // 16 x 16 texels of four bytes need 1024 bytes, but only 256 are left below 4 GB. An end address
  // computed in 32 bits would wrap to 0x300 and look valid.
  state->textures[1] = Texture(1, 0x06, 4, 4, 1, 0xFFFFFF00);
  state->textures[2] = 0xFFFFFFFE;
  state->textures[3] = Texture(3, 0x0B, 2, 2, 1, kData);
  state->palettes[3] = 0xFFFFFFFC;
  const gpu::StageBindings s = Prepare();
  for (uint32_t m = 0; m < 4; ++m) {
    EXPECT_EQ(s.views[m], VK_NULL_HANDLE) << m;
    EXPECT_EQ(s.stages.stages[m].kind, 0) << m;
  }
  // Stage 2 has no readable header at all. A stage whose header is good but whose image cannot be
  // made still has hasTexture set, as the failed-image test shows.
  EXPECT_EQ(s.hasTexture[2], 0);
  EXPECT_TRUE(b.textureCache_.empty());
  EXPECT_TRUE(log.HasSubstring("vulkan: stage 0 texture data 10000000 (1024 bytes) lies outside guest memory"));
  EXPECT_TRUE(log.HasSubstring("vulkan: stage 1 texture data FFFFFF00"));
  EXPECT_TRUE(log.Has("1|vulkan: stage 2 texture FFFFFFFE is no texture, reads nothing")) << log.Dump();
  // The texture of stage 3 is good; the address in this message is that of its palette header,
  // whose 8 bytes would run past the end.
  EXPECT_TRUE(log.HasSubstring("vulkan: stage 3 texture data FFFFFFFC (8 bytes)"));
  // The samplers still come from the table.
  VkSampler samplers[4];
  b.PrepareSamplers(state.get(), assembly, s, samplers);
  // Even a stage without a view gets a sampler.
  for (VkSampler x : samplers) EXPECT_NE(x, VK_NULL_HANDLE);
}

TEST_F(VulkanTextures, TargetsAreSampledDirectlyOrThroughACopy) {
  // A 16 x 16 linear colour surface that is both a render target and a texture.
  const uint32_t header = Linear(0, 0x12, 16, 16, 64, kData);
  const gpu::SurfaceDesc desc = gpu::MakeSurfaceDesc(header);
  gpu::Target* target = b.GetTarget(&desc, false);
  ASSERT_NE(target, nullptr);
  // Leaves the Target as a draw would: in the attachment layout, with `drawn` set and the colour
  // in its image. It can be called again later to play the part of the draw that follows the
  // texture step.
  auto fill = [&](float r, float g) {
    b.BeginSegment();
    b.TransitionImage(target->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue value{};
    value.float32[0] = r;
    value.float32[1] = g;
    value.float32[3] = 1.0f;
    const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    gpu::Vk().CmdClearColorImage(b.CurrentSegment().commandBuffer, target->image.image,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &all);
    b.TransitionImage(target->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    target->drawn = 1;
  };
  fill(1.0f, 0.0f);
  state->textures[0] = header;
  gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.isTarget[0], 1);
  EXPECT_EQ(s.views[0], target->image.view);
  EXPECT_EQ(s.stages.stages[0].kind, 1);
  EXPECT_TRUE(b.textureCache_.empty());  // guest memory is not uploaded
  EXPECT_EQ(target->image.layout, uint32_t{VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});

  // The draw renders into the Target it samples: a copy taken now.
  state->renderTarget = desc;
  // Binding makes the Target the colour output of the coming draw. An image cannot be sampled
  // normally in the attachment layout while it is rendered to, so the step now has to hand out a
  // copy instead of the image's own view.
  ASSERT_TRUE(b.BindTargets(state.get()));
  s = Prepare();
  ASSERT_NE(target->sampleCopy.image, VK_NULL_HANDLE);
  EXPECT_EQ(s.views[0], target->sampleCopy.view);
  EXPECT_EQ(target->image.layout, uint32_t{VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL});
  fill(0.0f, 1.0f);  // what the draw would write afterwards
  // Texel 100 is (4, 6). The copy still holds the red from before the second fill while the Target
  // is green, so the copy was recorded at Prepare and does not follow later drawing.
  EXPECT_EQ(ReadColour(target->sampleCopy, 0, 0, 16, 16)[100], Bgra(0, 0, 255, 255));
  EXPECT_EQ(ReadColour(target->image, 0, 0, 16, 16)[100], Bgra(0, 255, 0, 255));
}

TEST_F(VulkanTextures, BoundDepthBufferIsNotSampled) {
  const uint32_t colour = Linear(0, 0x12, 16, 16, 64, kData);
  const uint32_t depth = Linear(1, 0x2E, 16, 16, 64, kData + 0x1000);
  state->renderTarget = gpu::MakeSurfaceDesc(colour);
  state->depthSurface = gpu::MakeSurfaceDesc(depth);
  // BindTargets takes the depth surface only when a depth or stencil test is on. Without this
  // state passDepth_ would stay null and there would be no conflict to refuse.
  state->renderStates[143] = 1;
  ASSERT_TRUE(b.BindTargets(state.get()));
  ASSERT_NE(b.passDepth_, nullptr);
  state->textures[2] = depth;
  const gpu::StageBindings s = Prepare();
  // Unlike a colour Target, the bound depth buffer is not copied: the stage is left without a view
  // and its depth kind is cleared.
  EXPECT_EQ(s.views[2], VK_NULL_HANDLE);
  EXPECT_EQ(s.stages.stages[2].depthKind, 0);
  EXPECT_TRUE(log.Has("1|vulkan: stage 2 samples the depth buffer it draws with, reads nothing")) << log.Dump();
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
}

TEST_F(VulkanTextures, FailedImageLeavesTheStageEmptyAndIsTriedAgain) {
  std::vector<uint32_t> texels(16, 0xFF336699u);
  Put(kData, texels.data(), 64);
  state->textures[1] = Texture(0, 0x06, 2, 2, 1, kData, true);  // a cube: its stage bytes must not stay
  const auto createImage = gpu::Vk().CreateImage;
  gpu::Vk().CreateImage = FailImage;
  gpu::StageBindings s = Prepare();
  // Put back at once, since the function table is shared by everything that calls Vulkan,
  // including the second Prepare and later tests.
  gpu::Vk().CreateImage = createImage;
  EXPECT_EQ(s.views[1], VK_NULL_HANDLE);
  EXPECT_EQ(s.hasTexture[1], 1);
  EXPECT_EQ(s.stages.stages[1].kind, 0);
  // No entry may remain for the failed image. The second Prepare below runs in the same present,
  // and an entry left behind could count as already checked and block the retry.
  EXPECT_TRUE(b.textureCache_.empty());
  EXPECT_TRUE(log.HasSubstring("vulkan: stage 1 texture 80600000 format 06 4x4x1 has no host image"));
  s = Prepare();  // the next draw tries again
  ASSERT_NE(Entry(kDataVirtual), nullptr);
  EXPECT_EQ(s.views[1], Entry(kDataVirtual)->image.view);
  EXPECT_EQ(s.stages.stages[1].kind, 3);
  EXPECT_EQ(ReadColour(Entry(kDataVirtual)->image, 0, 0, 4, 4)[0], 0xFF336699u);
}

TEST_F(VulkanTextures, AnUploadCutShortIsRedoneAtTheNextCheck) {
  std::vector<uint32_t> texels(16, 0xFF102030u);
  Put(kData, texels.data(), 64);
  state->textures[0] = Texture(0, 0x06, 2, 2, 1, kData);
  // The ring is full and no overflow buffer can be had.
  b.BeginSegment();
  // Rounds the used bytes up to the alignment of the request, so that the allocation takes exactly
  // what is left: with 20 used it starts at 32 and asks for the ring size less 32. BeginSegment
  // has to come first, because the space belongs to the current segment.
  const uint64_t used = (b.CurrentSegment().ringUsed + 15) & ~uint64_t{15};
  ASSERT_NE(b.UploadAlloc(gpu::kUploadRingSize - used, 16).data, nullptr);
  const auto createBuffer = gpu::Vk().CreateBuffer;
  gpu::Vk().CreateBuffer = FailBuffer;
  gpu::StageBindings s = Prepare();
  gpu::Vk().CreateBuffer = createBuffer;
  ASSERT_NE(s.views[0], VK_NULL_HANDLE);  // the image stands, its texels not yet
  EXPECT_EQ(b.textureUploads_, 0u);
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
  ++b.frameSequence_;
  ++b.presentCount_;
  // The guest bytes are the same as at the first attempt. The upload happens only if the failed
  // one did not record their hash as already held; otherwise this check would find nothing
  // changed.
  s = Prepare();
  EXPECT_EQ(b.textureUploads_, 1u);
  EXPECT_EQ(ReadColour(Entry(kDataVirtual)->image, 0, 0, 4, 4)[7], 0xFF102030u);
}

TEST_F(VulkanTextures, StaleTargetIsUploadedBeforeItIsSampled) {
  const uint32_t header = Linear(0, 0x12, 16, 4, 64, kData + 0x4000);
  std::vector<uint32_t> rows(16 * 4, 0xFF000000u);
  Put(kData + 0x4000, rows.data(), rows.size() * 4);
  const gpu::SurfaceDesc desc = gpu::MakeSurfaceDesc(header);
  // The Target is created while memory still holds black, so it starts in step with those bytes.
  // Both the new bytes and the raised generation are then needed for it to count as stale.
  gpu::Target* target = b.GetTarget(&desc, false);
  ASSERT_NE(target, nullptr);
  // The title writes the surface by hand and marks it.
  rows.assign(rows.size(), 0xFF00C000u);
  Put(kData + 0x4000, rows.data(), rows.size() * 4);
  gpu::BumpTextureGeneration(header);
  state->textures[0] = header;
  const gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.isTarget[0], 1);
  EXPECT_EQ(s.views[0], target->image.view);
  // Texel 20 is (4, 1). The view is still the Target's own, so the new bytes were brought into the
  // existing image.
  EXPECT_EQ(ReadColour(target->image, 0, 0, 16, 4)[20], 0xFF00C000u);
}

TEST_F(VulkanTextures, HighResolutionTargetShrunkIntoASmallerOneIsSpread) {
  // Has to be set before the Targets are created, as they take their host size from it: 32 x 32
  // for `big` and `same`, 16 x 16 for `small`.
  b.renderScale_ = 2.0f;
  const uint32_t big = Linear(0, 0x12, 16, 16, 64, kData);
  const uint32_t small = Linear(1, 0x12, 8, 8, 64, kData + 0x2000);
  const uint32_t same = Linear(2, 0x12, 16, 16, 64, kData + 0x4000);
  const gpu::SurfaceDesc bigDesc = gpu::MakeSurfaceDesc(big);
  const gpu::SurfaceDesc smallDesc = gpu::MakeSurfaceDesc(small);
  const gpu::SurfaceDesc sameDesc = gpu::MakeSurfaceDesc(same);
  ASSERT_NE(b.GetTarget(&bigDesc, false), nullptr);
  ASSERT_NE(b.GetTarget(&smallDesc, false), nullptr);
  ASSERT_NE(b.GetTarget(&sameDesc, false), nullptr);
  state->textures[0] = big;
  state->renderTarget = smallDesc;
  gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.isTarget[0], 1);
  // 32 host texels fall on 16 host pixels along each axis, so each pixel covers two texels.
  EXPECT_FLOAT_EQ(s.spreadFactor[0], 2.0f);
  EXPECT_EQ(s.stages.stages[0].flags, gpu::kStageSpread);
  state->renderTarget = sameDesc;  // not smaller: sampled as it is
  s = Prepare();
  EXPECT_EQ(s.spreadFactor[0], 0.0f);
  EXPECT_EQ(s.stages.stages[0].flags, 0);
  b.renderScale_ = 1.0f;
  // The existing Targets were made at scale 2; dropping them makes the GetTarget calls below build
  // new ones at guest size.
  b.DropTargets();
  ASSERT_NE(b.GetTarget(&bigDesc, false), nullptr);
  ASSERT_NE(b.GetTarget(&smallDesc, false), nullptr);
  state->renderTarget = smallDesc;
  // The guest sizes still differ by a factor of two, so the size ratio alone must not turn
  // spreading on.
  s = Prepare();  // at scale 1 nothing was enlarged
  EXPECT_EQ(s.spreadFactor[0], 0.0f);
  b.SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE);
}

TEST_F(VulkanTextures, HeadersTheDeviceCannotHoldAreRefusedOrTrimmed) {
  // 32768 texels cover the largest of the three textures, so the refusals below come from the
  // shapes and not from unreadable memory.
  std::vector<uint32_t> texels(32768, 0xFF804020u);
  Put(kData, texels.data(), texels.size() * 4);
  // Vulkan requires the faces of a cube image to be square, so no host image can be made for this
  // one.
  state->textures[0] = Texture(0, 0x06, 3, 2, 1, kData, true);  // a cube of 8 x 4 faces
  state->textures[1] = Texture(1, 0x06, 15, 0, 1, kData);       // 32768 x 1: past the device's 2D limit
  state->textures[2] = Texture(2, 0x06, 2, 2, 15, kData);       // 4 x 4 with 15 levels
  const gpu::StageBindings s = Prepare();
  EXPECT_EQ(s.views[0], VK_NULL_HANDLE);
  EXPECT_EQ(s.views[1], VK_NULL_HANDLE);
  ASSERT_NE(s.views[2], VK_NULL_HANDLE);
  gpu::TextureCacheEntry* e = Entry(kDataVirtual);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->levels, 3u);  // 4 x 4, 2 x 2, 1 x 1
  EXPECT_EQ(ReadColour(e->image, 2, 0, 1, 1)[0], 0xFF804020u);
  // All three headers name the same data address and therefore share one cache key. The two
  // refusals leave no entry, so the only one is that of stage 2.
  EXPECT_EQ(b.textureCache_.size(), 1u);
  EXPECT_TRUE(log.HasSubstring("vulkan: stage 0 texture 80600000 format 06 8x4x1 has no host image"));
  EXPECT_TRUE(log.HasSubstring("vulkan: stage 1 texture 80600000 format 06 32768x1x1 has no host image"));
}

}  // namespace
