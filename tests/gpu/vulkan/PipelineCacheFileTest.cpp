// pipeline.bin as untrusted input: the driver's own data for this device is
// handed back whole and accepted by vkCreatePipelineCache; a header that names
// another device or is malformed, and files that are not regular files of a
// sane size (a FIFO, a huge sparse file, a folder), give an empty cache at
// once with one log line each.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "gpu/vulkan/PipelineCacheFile.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own running back end, and the bytes its driver returns for the pipeline cache
// become `own`, the valid sample. Tests then store `own` as it is or with a few bytes changed,
// load it for `device`, and judge the result by the returned string and the captured log.
class PipelineCacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    gpu::ResetVulkanFunctions();
    gpu::ResetVulkanValidationMessageCount();
    backend = std::make_unique<gpu::VulkanBackend>();
    ASSERT_TRUE(backend->Init(64, 64)) << log.Dump();
    VkPhysicalDeviceProperties props{};
    gpu::Vk().GetPhysicalDeviceProperties(backend->physical_, &props);
    device = gpu::PipelineCacheDeviceOf(props);
    // The driver's own data for this device: what a save writes.
    size_t size = 0;
    // The usual Vulkan two-call pattern: a null buffer asks only for the size, and the second call
    // fills the string sized from it.
    ASSERT_EQ(gpu::Vk().GetPipelineCacheData(backend->device_, backend->pipelineCache_, &size, nullptr), VK_SUCCESS);
    own.resize(size);
    ASSERT_EQ(gpu::Vk().GetPipelineCacheData(backend->device_, backend->pipelineCache_, &size, own.data()), VK_SUCCESS);
    // 32 bytes is the standard header: four 4-byte fields (length, version, vendor, device) and a
    // 16-byte UUID. The tests patch offsets up to 31, so a shorter blob would put those writes out
    // of bounds.
    ASSERT_GE(own.size(), 32u);
  }
  void TearDown() override {
    // The back end goes first so that validation messages raised by its destruction are still
    // counted below.
    backend.reset();
    gpu::ResetVulkanFunctions();
    EXPECT_EQ(gpu::VulkanValidationMessageCount(), 0u) << log.Dump();
  }
  // The log accumulates over a test, so looped cases compare this count before and after a load
  // rather than expecting a fixed total.
  size_t Refusals() const {
    size_t n = 0;
    for (const std::string& line : log.Lines()) n += line.find("; starting with an empty pipeline cache") != std::string::npos;
    return n;
  }
  std::string Write(const std::string& bytes) const {
    const std::string path = dir / "pipeline.bin";
    EXPECT_TRUE(fixtures::WriteHostFile(path, bytes));
    return path;
  }
  // Declared before `backend`, so it is destroyed after it and can still be dumped in TearDown.
  testlog::Capture log;
  std::unique_ptr<gpu::VulkanBackend> backend;
  gpu::PipelineCacheDevice device;
  std::string own;
  fixtures::TempDir dir{"pipeline-cache"};
};

TEST_F(PipelineCacheFile, TheDevicesOwnDataIsUsedWhole) {
  const std::string path = Write(own);
  EXPECT_EQ(gpu::LoadPipelineCacheData(path, device), own);
  EXPECT_EQ(gpu::PipelineCacheMismatch(own, device), "");
  EXPECT_EQ(Refusals(), 0u) << log.Dump();
  // The driver takes it as initial data.
  VkPipelineCacheCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  ci.initialDataSize = own.size();
  ci.pInitialData = own.data();
  VkPipelineCache cache = VK_NULL_HANDLE;
  ASSERT_EQ(gpu::Vk().CreatePipelineCache(backend->device_, &ci, nullptr, &cache), VK_SUCCESS);
  gpu::Vk().DestroyPipelineCache(backend->device_, cache, nullptr);
  // A first start has no file: no data and nothing to say.
  EXPECT_EQ(gpu::LoadPipelineCacheData(dir / "missing.bin", device), "");
  EXPECT_EQ(Refusals(), 0u) << log.Dump();
}

TEST_F(PipelineCacheFile, HeadersThatDoNotNameThisDeviceGiveAnEmptyCache) {
  // Returns a copy of `own` with four bytes replaced at `at`; the size stays the same, so only the
  // patched field can cause the refusal.
  auto with = [this](size_t at, uint32_t value) {
    std::string d = own;
    std::memcpy(d.data() + at, &value, 4);
    return d;
  };
  // `reason` is only the start of the expected text: the length past the end depends on the
  // driver's blob size, so that case stops at "header length ". Flipping one bit of an ID
  // guarantees a value different from the device's.
  struct Case {
    const char* what;
    std::string data;
    const char* reason;
  } cases[] = {
      {"empty", "", "shorter than its header"},
      {"cut inside the header", own.substr(0, 31), "shorter than its header"},
      {"header length 0", with(0, 0), "header length 0"},
      {"header length 31", with(0, 31), "header length 31"},
      {"header length past the end", with(0, uint32_t(own.size() + 1)), "header length "},
      {"header version 2", with(4, 2), "header version 2"},
      {"header version 0", with(4, 0), "header version 0"},
      {"another vendor", with(8, device.vendorId ^ 1), "another vendor"},
      {"another device", with(12, device.deviceId ^ 1), "another device"},
      {"another cache UUID", with(16, ~0u), "another driver's cache UUID"},
      {"UUID's last byte", [&] { std::string d = own; d[31] = char(d[31] ^ 0x80); return d; }(),
       "another driver's cache UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Refusals();
    // `rfind(reason, 0)` can match only at position 0, which makes it a starts-with test.
    EXPECT_EQ(gpu::PipelineCacheMismatch(c.data, device).rfind(c.reason, 0), 0u) << gpu::PipelineCacheMismatch(c.data, device);
    EXPECT_EQ(gpu::LoadPipelineCacheData(Write(c.data), device), "");
    EXPECT_EQ(Refusals(), before + 1) << log.Dump();
    EXPECT_TRUE(log.HasSubstring(std::string("pipeline.bin ignored (") + c.reason)) << log.Dump();
  }
}

// The cap is 268435456 bytes (256 MiB), and one case exceeds it by a single byte to pin the
// boundary. Opening a FIFO for reading normally blocks until a writer appears, so a loader that
// simply opened it would hang here.
TEST_F(PipelineCacheFile, OnlyRegularFilesWithinTheCapAreRead) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* reason;
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"a 64 GB sparse file", [](const fs::path& p) { std::ofstream(p).close(); fs::resize_file(p, 64ull << 30); },
       "larger than 268435456 bytes"},
      {"one byte over the cap",
       [](const fs::path& p) { std::ofstream(p).close(); fs::resize_file(p, gpu::kMaxPipelineCacheBytes + 1); },
       "larger than 268435456 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case has its own path, because `mkfifo` fails on an existing name.
    const fs::path path = fs::path(dir.Path()) / (std::string(c.what) + ".bin");
    // A failed ASSERT inside `make` leaves only the lambda; the loop still runs the checks below.
    c.make(path);
    const size_t before = Refusals();
    EXPECT_EQ(gpu::LoadPipelineCacheData(path, device), "");
    EXPECT_EQ(Refusals(), before + 1) << log.Dump();
    EXPECT_TRUE(log.HasSubstring(std::string("ignored (") + c.reason + "); starting with an empty pipeline cache"))
        << log.Dump();
  }
}

}  // namespace
