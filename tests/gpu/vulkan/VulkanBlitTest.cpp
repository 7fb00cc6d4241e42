// The blit path on lavapipe: pixels in and out, pipelines shared per key, and
// the pipeline cache file written whole through a rename.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

class VulkanBlit : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu::ResetVulkanFunctions();
    gpu::ResetVulkanValidationMessageCount();
    ASSERT_TRUE(b.Init(64, 64));
  }
  void TearDown() override {
    b.Shutdown();
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  }
  // A source image of w x h from BGRA bytes, ready to sample.
  gpu::ImageRes Source(uint32_t w, uint32_t h, const std::vector<uint8_t>& bgra) {
    gpu::ImageRes image;
    b.CreateImage(image, w, h, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                  VK_IMAGE_ASPECT_COLOR_BIT, 1, VK_IMAGE_TYPE_2D, 1);
    vktest::UploadPixels(b, image, bgra);
    return image;
  }
  std::vector<uint8_t> BlitInto(uint32_t w, uint32_t h, const gpu::ImageRes& source, bool gamma, bool keepAlpha,
                                uint32_t samples, const float* destRect = nullptr) {
    vktest::ColourTarget t = vktest::MakeTarget(b, w, h);
    vktest::BeginPass(b, t);
    const float uv[4] = {0, 0, 1, 1};
    b.Blit(VK_FORMAT_B8G8R8A8_UNORM, w, h, source, uv, gamma, keepAlpha, samples, false, destRect, false);
    vktest::EndPass(b);
    std::vector<uint8_t> pixels;
    EXPECT_TRUE(b.ReadImageToHost(t.image, pixels));
    vktest::FreeTarget(b, t);
    return pixels;
  }
  testlog::Capture log;
  gpu::VulkanBackend b;
};

std::vector<uint8_t> Pattern(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p(w * h * 4);
  for (uint32_t i = 0; i < w * h; ++i) {
    p[i * 4 + 0] = uint8_t(i * 13);
    p[i * 4 + 1] = uint8_t(i * 29 + 7);
    p[i * 4 + 2] = uint8_t(255 - i * 11);
    p[i * 4 + 3] = uint8_t(i * 16);
  }
  return p;
}

TEST_F(VulkanBlit, OneSampleCopiesPixelsExactlyAndKeepsOrDropsAlpha) {
  const std::vector<uint8_t> pattern = Pattern(4, 4);
  gpu::ImageRes source = Source(4, 4, pattern);
  EXPECT_EQ(BlitInto(4, 4, source, false, true, 1), pattern);
  std::vector<uint8_t> opaque = pattern;
  for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  EXPECT_EQ(BlitInto(4, 4, source, false, false, 1), opaque);
  b.DeferDestroyImage(source);
}

// The opcodes in a compiled module: a loop's merge, and every derivative.
struct ShaderShape {
  bool loop = false;
  bool derivative = false;
  int samples = 0;
};
ShaderShape ShapeOf(const std::vector<uint32_t>& words) {
  ShaderShape shape;
  for (size_t i = 5; i < words.size();) {
    const uint32_t count = words[i] >> 16, op = words[i] & 0xFFFF;
    if (count == 0) break;
    if (op == 246) shape.loop = true;                  // OpLoopMerge
    if (op >= 207 && op <= 215) shape.derivative = true;  // OpDPdx .. OpFwidthCoarse
    if (op >= 87 && op <= 94) ++shape.samples;          // OpImageSample*
    i += count;
  }
  return shape;
}

// Each present copies the title's frame into the window with this blit; when
// the frame is drawn at the window's size it takes one sample a pixel, and
// its shader then neither loops over sample positions nor measures the
// pixel's footprint: on a software driver that loop is most of a frame's cost.
TEST_F(VulkanBlit, OneSampleBlitShaderTakesASingleTapWithoutALoop) {
  std::vector<uint32_t> words;
  std::string error;
  ASSERT_TRUE(gpu::CompileHlsl(gpu::BlitColourShader(1, true), "psmain", true, words, &error)) << error;
  const ShaderShape one = ShapeOf(words);
  EXPECT_FALSE(one.loop);
  EXPECT_FALSE(one.derivative);
  EXPECT_EQ(one.samples, 4);  // the picture, and the gamma table for red, green and blue
  words.clear();
  ASSERT_TRUE(gpu::CompileHlsl(gpu::BlitColourShader(2, true), "psmain", true, words, &error)) << error;
  const ShaderShape many = ShapeOf(words);
  EXPECT_TRUE(many.loop);
  EXPECT_TRUE(many.derivative);
}

// The gamma table is read only while the title's ramp is not the identity
// (the usual case is that it is): without one the shader reads the picture
// alone, with no table look-up behind a branch for every pixel.
TEST_F(VulkanBlit, WithoutAGammaRampTheBlitShaderReadsOnlyThePicture) {
  for (const uint32_t samples : {1u, 2u}) {
    std::vector<uint32_t> words;
    std::string error;
    ASSERT_TRUE(gpu::CompileHlsl(gpu::BlitColourShader(samples, false), "psmain", true, words, &error)) << error;
    EXPECT_EQ(ShapeOf(words).samples, 1) << samples;
    words.clear();
    ASSERT_TRUE(gpu::CompileHlsl(gpu::BlitColourShader(samples, true), "psmain", true, words, &error)) << error;
    EXPECT_EQ(ShapeOf(words).samples, 4) << samples;
  }
}

TEST_F(VulkanBlit, BlitsWithAndWithoutGammaUseTheirOwnPipelines) {
  const std::vector<uint8_t> pattern = Pattern(4, 4);
  gpu::ImageRes source = Source(4, 4, pattern);
  std::vector<uint8_t> identity(256 * 4);
  for (int i = 0; i < 256 * 4; ++i) identity[i] = uint8_t(i / 4);
  vktest::UploadPixels(b, b.gammaLut_, identity);
  EXPECT_EQ(BlitInto(4, 4, source, false, true, 1), pattern);
  EXPECT_EQ(BlitInto(4, 4, source, true, true, 1), pattern);
  ASSERT_EQ(b.blitPipelines_.size(), 2u);
  const uint64_t plain = gpu::BlitPipelineKey(VK_FORMAT_B8G8R8A8_UNORM, false, false, false, false, false);
  const uint64_t gamma = gpu::BlitPipelineKey(VK_FORMAT_B8G8R8A8_UNORM, false, false, false, false, true);
  ASSERT_TRUE(b.blitPipelines_.count(plain));
  ASSERT_TRUE(b.blitPipelines_.count(gamma));
  EXPECT_NE(b.blitPipelines_[plain], b.blitPipelines_[gamma]);
  b.DeferDestroyImage(source);
}

TEST_F(VulkanBlit, OneSampleAndSupersampledBlitsUseTheirOwnPipelines) {
  const std::vector<uint8_t> pattern = Pattern(4, 4);
  gpu::ImageRes source = Source(4, 4, pattern);
  BlitInto(4, 4, source, false, true, 1);
  ASSERT_EQ(b.blitPipelines_.size(), 1u);
  const uint64_t single = gpu::BlitPipelineKey(VK_FORMAT_B8G8R8A8_UNORM, false, false, false);
  ASSERT_TRUE(b.blitPipelines_.count(single));
  BlitInto(4, 4, source, false, true, 1);
  EXPECT_EQ(b.blitPipelines_.size(), 1u);
  BlitInto(2, 2, source, false, true, 2);
  EXPECT_EQ(b.blitPipelines_.size(), 2u);
  const uint64_t supersampled = gpu::BlitPipelineKey(VK_FORMAT_B8G8R8A8_UNORM, false, false, false, true);
  ASSERT_TRUE(b.blitPipelines_.count(supersampled));
  EXPECT_NE(b.blitPipelines_[supersampled], b.blitPipelines_[single]);
  b.DeferDestroyImage(source);
}

TEST_F(VulkanBlit, TwoSamplesPerAxisAverageACheckerToGrey) {
  std::vector<uint8_t> checker(8 * 8 * 4);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x)
      for (int c = 0; c < 4; ++c) checker[(y * 8 + x) * 4 + c] = ((x + y) & 1) ? 255 : 0;
  gpu::ImageRes source = Source(8, 8, checker);
  const std::vector<uint8_t> out = BlitInto(4, 4, source, false, false, 2);
  ASSERT_EQ(out.size(), 64u);
  for (size_t i = 0; i < out.size(); i += 4) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[i + c], 128, 2) << i;
    EXPECT_EQ(out[i + 3], 255);
  }
  b.DeferDestroyImage(source);
}

TEST_F(VulkanBlit, GammaMapsEachChannelThroughTheTable) {
  // Upload an inverting table into the gamma image as the present path would.
  std::vector<uint8_t> lut(256 * 4);
  for (int i = 0; i < 256; ++i) {
    lut[i * 4 + 0] = uint8_t(255 - i);  // blue
    lut[i * 4 + 1] = uint8_t(255 - i);  // green
    lut[i * 4 + 2] = uint8_t(255 - i);  // red
    lut[i * 4 + 3] = 255;
  }
  vktest::UploadPixels(b, b.gammaLut_, lut);
  const std::vector<uint8_t> flat = {10, 100, 200, 255};
  gpu::ImageRes source = Source(1, 1, flat);
  const std::vector<uint8_t> out = BlitInto(2, 2, source, true, true, 1);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_NEAR(out[0], 245, 1);
  EXPECT_NEAR(out[1], 155, 1);
  EXPECT_NEAR(out[2], 55, 1);
  b.DeferDestroyImage(source);
}

TEST_F(VulkanBlit, ADestinationRectangleLimitsTheCopy) {
  const std::vector<uint8_t> white(4 * 4 * 4, 255);
  gpu::ImageRes source = Source(4, 4, white);
  const float rect[4] = {2, 0, 2, 4};  // the right half
  const std::vector<uint8_t> out = BlitInto(4, 4, source, false, true, 1, rect);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) {
      const uint8_t* p = &out[(y * 4 + x) * 4];
      if (x >= 2)
        EXPECT_EQ(p[1], 255) << x << "," << y;
      else
        EXPECT_EQ(p[1], 0) << x << "," << y;  // magenta from the target's clear
    }
  b.DeferDestroyImage(source);
}

TEST_F(VulkanBlit, PipelinesAreSharedPerKeyAndTheDepthVariantBuilds) {
  VkPipeline plain = b.GetBlitPipeline(VK_FORMAT_B8G8R8A8_UNORM, false, false, false);
  ASSERT_NE(plain, VK_NULL_HANDLE) << log.Dump();
  EXPECT_EQ(b.GetBlitPipeline(VK_FORMAT_B8G8R8A8_UNORM, false, false, false), plain);
  VkPipeline blended = b.GetBlitPipeline(VK_FORMAT_B8G8R8A8_UNORM, true, false, false);
  EXPECT_NE(blended, VK_NULL_HANDLE);
  EXPECT_NE(blended, plain);
  EXPECT_NE(b.GetBlitPipeline(VK_FORMAT_UNDEFINED, false, true, false), VK_NULL_HANDLE);
  EXPECT_EQ(b.blitPipelines_.size(), 3u);
  EXPECT_TRUE(b.pipelineCacheDirty_);
}

TEST_F(VulkanBlit, ThePipelineCacheIsWrittenThroughARenameAndOnlyWhenDirty) {
  ASSERT_EQ(b.pipelineCachePath_.filename(), "pipeline.bin");
  // A private folder beside the GPU's own, so parallel runs never share it.
  const std::filesystem::path path =
      b.pipelineCachePath_.parent_path().parent_path() / ("rename-" + std::to_string(getpid())) / "pipeline.bin";
  b.pipelineCachePath_ = path;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  {
    std::ofstream old(path, std::ios::binary | std::ios::trunc);
    old << "old";
  }
  // A second name for the old file: an in-place rewrite would change it too.
  const std::filesystem::path link = path.parent_path() / ("old-link-" + std::to_string(getpid()));
  std::filesystem::remove(link, ec);
  std::filesystem::create_hard_link(path, link, ec);
  ASSERT_FALSE(ec) << ec.message();
  b.SavePipelineCache();  // not dirty: nothing happens
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  ASSERT_NE(b.GetBlitPipeline(VK_FORMAT_B8G8R8A8_UNORM, false, false, false), VK_NULL_HANDLE);
  b.SavePipelineCache();
  EXPECT_FALSE(b.pipelineCacheDirty_);
  EXPECT_GE(std::filesystem::file_size(path), 16u);  // the driver's header at least
  EXPECT_EQ(std::filesystem::file_size(link), 3u);
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
    EXPECT_EQ(entry.path().filename().string().find("pipeline.bin.tmp"), std::string::npos);
  std::filesystem::remove_all(path.parent_path(), ec);
  // A folder that cannot be made: the save fails quietly and stays due.
  b.pipelineCachePath_ = "/proc/kestrel-no-such-folder/pipeline.bin";
  b.pipelineCacheDirty_ = true;
  b.SavePipelineCache();
  EXPECT_TRUE(b.pipelineCacheDirty_);
  EXPECT_TRUE(log.HasSubstring("3|vulkan: cache folder /proc/kestrel-no-such-folder could not be created: "))
      << log.Dump();
}

// A folder in the cache file's place is moved aside by the save, with a line;
// one that cannot be (every aside name taken) fails the save, which says why
// once, not at every later try, and stays due.
TEST_F(VulkanBlit, AFolderInTheCachesPlaceIsMovedAsideAndAFailedSaveSaysWhy) {
  namespace fs = std::filesystem;
  const fs::path folder = b.pipelineCachePath_.parent_path().parent_path() / ("folder-" + std::to_string(getpid()));
  const fs::path path = folder / "pipeline.bin";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(path);
  std::ofstream(path / "note.txt") << "kept";
  b.pipelineCachePath_ = path;
  ASSERT_NE(b.GetBlitPipeline(VK_FORMAT_B8G8R8A8_UNORM, false, false, false), VK_NULL_HANDLE);
  b.SavePipelineCache();
  EXPECT_FALSE(b.pipelineCacheDirty_);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
  EXPECT_TRUE(log.Has("3|userdata: " + path.string() + " was a folder, not a file; it was moved to " + path.string() +
                      ".aside"))
      << log.Dump();
  // Again, with nowhere left to move it to.
  fs::remove(path);
  fs::create_directories(path);
  std::ofstream(path / "note.txt") << "kept";
  for (int n = 2; n <= 9; ++n) fs::create_directories(path.string() + ".aside-" + std::to_string(n));
  b.pipelineCacheDirty_ = true;
  b.SavePipelineCache();
  b.SavePipelineCache();
  EXPECT_TRUE(b.pipelineCacheDirty_);
  const std::string said = "3|vulkan: the pipeline cache could not be saved to " + path.string() + " (Is a directory)";
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << log.Dump();
  auto read = [](const fs::path& p) {
    std::string text;
    std::getline(std::ifstream(p), text);
    return text;
  };
  EXPECT_EQ(read(path.string() + ".aside/note.txt"), "kept");
  EXPECT_EQ(read(path / "note.txt"), "kept");
  fs::remove_all(folder, ec);
}

TEST_F(VulkanBlit, ConstantsAtTheEndOfTheRingNeverRangePastTheirBuffer) {
  // With the ring nearly full the constants go to an overflow buffer, which
  // must still cover both uniform ranges (validation checks each range).
  const std::vector<uint8_t> pattern = Pattern(2, 2);
  gpu::ImageRes source = Source(2, 2, pattern);
  for (uint64_t rest : {uint64_t(300), uint64_t(gpu::kVertexConstantsSize), uint64_t(256 + 3000)}) {
    vktest::ColourTarget t = vktest::MakeTarget(b, 2, 2);
    b.CurrentSegment().ringUsed = gpu::kUploadRingSize - rest;
    vktest::BeginPass(b, t);
    const float uv[4] = {0, 0, 1, 1};
    b.Blit(VK_FORMAT_B8G8R8A8_UNORM, 2, 2, source, uv, false, true, 1, false, nullptr, false);
    vktest::EndPass(b);
    std::vector<uint8_t> pixels;
    EXPECT_TRUE(b.ReadImageToHost(t.image, pixels));
    EXPECT_EQ(pixels, pattern) << rest;
    vktest::FreeTarget(b, t);
  }
  b.DeferDestroyImage(source);
}

TEST_F(VulkanBlit, ARemovedCacheFolderIsMadeAgainByTheNextSave) {
  const std::filesystem::path folder = std::filesystem::path(b.pipelineCachePath_).parent_path();
  // A private folder of this test, so parallel runs never share it.
  b.pipelineCachePath_ = folder.parent_path() / ("test-" + std::to_string(getpid())) / "pipeline.bin";
  std::error_code ec;
  std::filesystem::remove_all(b.pipelineCachePath_.parent_path(), ec);
  ASSERT_NE(b.GetBlitPipeline(VK_FORMAT_B8G8R8A8_UNORM, true, false, false), VK_NULL_HANDLE);
  b.SavePipelineCache();
  EXPECT_TRUE(std::filesystem::exists(b.pipelineCachePath_));
  std::filesystem::remove_all(b.pipelineCachePath_.parent_path(), ec);
}

// SPIR-V that makes no blit pipeline must not be read again at the next
// start: the cache files of both its shaders go, and the next start compiles
// them afresh, writes them again and makes the pipeline.
TEST_F(VulkanBlit, APipelineThatCannotBeMadeDropsTheCacheFilesOfItsShaders) {
  fixtures::TempDir folder("blit-caches");
  const std::filesystem::path before = gpu::ShaderCacheDir();
  const std::filesystem::path shaders = std::filesystem::path(folder.Path()) / "gpu";
  auto files = [&] {
    size_t n = 0;
    if (std::filesystem::exists(shaders))
      for (const auto& e : std::filesystem::directory_iterator(shaders)) n += e.path().extension() == ".spv";
    return n;
  };
  struct Case {
    const char* name;
    VkFormat format;
    bool depthCopy, supersampled;
  };
  gpu::SetShaderCacheDir(folder.Path(), "gpu");
  for (const Case k : {Case{"one tap", VK_FORMAT_B8G8R8A8_UNORM, false, false},
                       Case{"supersampled", VK_FORMAT_B8G8R8A8_UNORM, false, true},
                       Case{"depth copy", VK_FORMAT_UNDEFINED, true, false}}) {
    SCOPED_TRACE(k.name);
    std::error_code ec;
    std::filesystem::remove_all(shaders, ec);
    gpu::Vk().CreateGraphicsPipelines = vktest::RefusePipelines;
    EXPECT_EQ(b.GetBlitPipeline(k.format, false, k.depthCopy, false, k.supersampled), VK_NULL_HANDLE);
    gpu::ResetVulkanFunctions();
    EXPECT_EQ(files(), 0u) << "the vertex and pixel shader files are gone";
    // As at a later start (the back end's blit pipelines and shader modules
    // gone), both shaders are compiled again and written again.
    for (auto& [key, module] : b.shaderModules_)
      if (module) gpu::Vk().DestroyShaderModule(b.device_, module, nullptr);
    b.shaderModules_.clear();
    for (auto& [key, pipeline] : b.blitPipelines_)
      if (pipeline) gpu::Vk().DestroyPipeline(b.device_, pipeline, nullptr);
    b.blitPipelines_.clear();
    const uint64_t runs = gpu::ShaderCompilerRuns();
    EXPECT_NE(b.GetBlitPipeline(k.format, false, k.depthCopy, false, k.supersampled), VK_NULL_HANDLE);
    EXPECT_EQ(gpu::ShaderCompilerRuns(), runs + 2);
    EXPECT_EQ(files(), 2u);
  }
  gpu::SetShaderCacheDir(before.parent_path(), before.filename().string());
}

}  // namespace
