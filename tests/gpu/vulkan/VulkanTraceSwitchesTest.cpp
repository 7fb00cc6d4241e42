// Switches the back end reads once per process ("XBE_NO_UVRECT",
// "XBE_VIDEO_TRACE", "XBE_RENDER_TRACE" with "XBE_RENDER_DETAIL"): this test
// program is started again with them set, runs a sampled render target, a
// decoded texture, a quad's clamping rectangle and two presents on lavapipe,
// and exits through the shell's exit path, which writes both traces. The
// parent reads the files the child left.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/services/Exit.h"
#include "gpu/GpuState.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/vulkan/VulkanDraw.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/ChildProcess.h"
#include "tests/gpu/vulkan/VulkanRig.h"

namespace {

constexpr uint32_t kHeaders = 0x00500000;
constexpr uint32_t kTargetData = 0x00600000;  // physical; the title sees 0x80600000
constexpr uint32_t kTextureData = 0x00680000;
constexpr const char* kChildMark = "KESTREL_VK_TRACE_CHILD";

// One quad whose stage 0 coordinates span a whole 256 x 256 texture: it gets
// a clamping rectangle unless the switch turns rectangles off.
void QuadRect(float out[4]) {
  static const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  static const uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
  gpu::VertexAssembly a;
  a.attributeMask = 1u << 9;
  a.attributes[9] = {gpu::kFetchR32G32Float, 0, 0};
  a.bindingCount = 1;
  a.bindings[0] = {reinterpret_cast<const uint8_t*>(uv), sizeof uv, 8};
  a.vertexCount = 4;
  a.indexData = indices;
  a.indexCount = 6;
  GpuState s{};
  s.textures[0] = 0x1000;
  gpu::StageBindings stages;
  stages.views[0] = reinterpret_cast<VkImageView>(uintptr_t{1});  // never dereferenced
  stages.stages.stages[0] = {1, 0, 0, 0};
  stages.hasTexture[0] = 1;
  stages.headers[0].width = 256;
  stages.headers[0].height = 256;
  stages.headers[0].levels = 1;
  gpu::DrawShaderFlags flags;
  gpu::DrawConstants dc;
  std::memset(&dc, 0, sizeof dc);
  gpu::ComputeUvRects(&s, 8, 4, &a, flags, &stages, &dc);
  std::memcpy(out, dc.uvrect[0], 4 * sizeof(float));
}

uint32_t WriteHeader(uint32_t slot, uint32_t data, uint32_t format, uint32_t size) {
  const uint32_t header = kHeaders + slot * 32;
  const uint32_t words[5] = {0x40001, data, 0, format, size};
  kernel::WriteGuest(header, words, sizeof words);
  return header;
}

// A device whose queues keep no timestamps.
VKAPI_ATTR void VKAPI_CALL NoTimestamps(VkPhysicalDevice device, uint32_t* count, VkQueueFamilyProperties* families) {
  vkGetPhysicalDeviceQueueFamilyProperties(device, count, families);
  if (families)
    for (uint32_t i = 0; i < *count; ++i) families[i].timestampValidBits = 0;
}

// The child's work; its exit code says how far it got (0: all of it).
[[noreturn]] void RunChild() {
  if (std::getenv("KESTREL_VK_TRACE_NO_TIMESTAMPS")) gpu::Vk().GetPhysicalDeviceQueueFamilyProperties = NoTimestamps;
  const std::string out = std::getenv("KESTREL_VK_TRACE_OUT");
  float rect[4];
  QuadRect(rect);
  {
    std::ofstream f(out);
    f << rect[0] << " " << rect[1] << " " << rect[2] << " " << rect[3] << "\n";
  }
  if (!kernel::ReserveGuestSpace() || !kernel::CommitGuestPages(kHeaders, 0x1000)) _exit(3);
  gpu::ResetVulkanValidationMessageCount();
  {
    gpu::VulkanBackend b;
    if (!b.Init(64, 48)) _exit(4);
    b.renderScale_ = 1.0f;
    // A 16 x 16 linear colour surface cleared on the GPU, then sampled.
    const uint32_t target = WriteHeader(0, kTargetData, 2u << 4 | 0x12u << 8 | 1u << 16, 15 | 15 << 12 | 0u << 24);
    GpuState state{};
    state.renderTarget = gpu::MakeSurfaceDesc(target);
    state.viewport = {0, 0, 16, 16, 0.0f, 1.0f};
    b.Clear(&state, 0, nullptr, 0xF0, 0xFF336699u, 0.0f, 0);
    // A swizzled 4 x 4 A8R8G8B8 texture (format 6) on stage 1.
    const uint32_t texture = WriteHeader(1, kTextureData, 2u << 4 | 6u << 8 | 1u << 16 | 2u << 20 | 2u << 24, 0);
    std::vector<uint32_t> texels(16, 0xFF00FF00u);
    kernel::WriteGuest(kernel::PhysicalToVirtual(kTextureData), texels.data(), texels.size() * 4);
    GpuState sampling{};
    sampling.textures[0] = target;
    sampling.textures[1] = texture;
    gpu::VertexAssembly assembly;
    gpu::StageBindings stages;
    b.PrepareTextureStages(&sampling, assembly, stages);
    if (stages.isTarget[0] != 1 || !stages.views[1]) _exit(5);
    b.phaseTotals_.ns[2] = 11;  // what Draw's marks would have added
    const gpu::SurfaceDesc front = gpu::MakeSurfaceDesc(target);
    b.Present(&front);
    b.Present(&front);
    b.Shutdown();
  }
  if (gpu::VulkanValidationMessageCount() != 0) _exit(6);
  app::ExitNow(0);
}

// Runs this program again as a child that runs only VulkanTraceSwitches.`test`
// (which calls RunChild) with the given switches set; it must end with 0.
void RunChildTest(const std::string& test, const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string filter = "--gtest_filter=VulkanTraceSwitches." + test;
  const shelltest::ChildEnd end = shelltest::RunInChild(
      [&] {
        setenv(kChildMark, "1", 1);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        execl("/proc/self/exe", "gpu_vulkan_tests", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      },
      120000);
  ASSERT_FALSE(end.timedOut);
  ASSERT_EQ(end.exitCode, 0) << "signal " << end.signal;
}

// Rows of a trace CSV by event name: the a, b, c, d fields as text.
std::multimap<std::string, std::vector<std::string>> ReadTrace(const std::string& path) {
  std::multimap<std::string, std::vector<std::string>> rows;
  std::istringstream in(shelltest::ReadText(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "ns,event,a,b,c,d,host_thread") << path;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, ',');) fields.push_back(field);
    if (fields.size() != 7) {
      ADD_FAILURE() << line;
      continue;
    }
    rows.emplace(fields[1], std::vector<std::string>{fields[2], fields[3], fields[4], fields[5]});
  }
  return rows;
}

TEST(VulkanTraceSwitches, AFreshProcessWithTheSwitchesWritesItsRowsAndEvents) {
  if (std::getenv(kChildMark)) RunChild();
  // In this process the switch is off: the quad has its rectangle.
  float own[4];
  QuadRect(own);
  EXPECT_FLOAT_EQ(own[0], 0.5f / 256);
  EXPECT_FLOAT_EQ(own[2], 1 - 0.5f / 256);

  shelltest::TempDir dir("vktrace");
  const std::string video = (dir.path() / "video.csv").string();
  const std::string render = (dir.path() / "render.csv").string();
  const std::string out = (dir.path() / "uvrect.txt").string();
  ASSERT_NO_FATAL_FAILURE(RunChildTest("AFreshProcessWithTheSwitchesWritesItsRowsAndEvents",
                                      {{"KESTREL_VK_TRACE_OUT", out},
                                       {"XBE_NO_UVRECT", "1"},
                                       {"XBE_VIDEO_TRACE", video},
                                       {"XBE_RENDER_TRACE", render},
                                       {"XBE_RENDER_DETAIL", "1"}}));

  EXPECT_EQ(shelltest::ReadText(out), "0 0 0 0\n");  // no rectangle with the switch set

  const auto videoRows = ReadTrace(video);
  // The sampled Target: before and after rows at present 0 for its data.
  for (const char* name : {"sample_rt_before", "sample_rt_after"}) {
    ASSERT_EQ(videoRows.count(name), 1u) << name;
    const auto& f = videoRows.find(name)->second;
    EXPECT_EQ(f[0], "0") << name;
    EXPECT_EQ(f[1], std::to_string(0x80600000u)) << name;
    EXPECT_NE(f[2], "0") << name;
  }
  // Each present begins and ends in the video trace.
  ASSERT_EQ(videoRows.count("present_begin"), 2u);
  ASSERT_EQ(videoRows.count("present_end"), 2u);
  auto ends = videoRows.equal_range("present_end");
  std::vector<std::string> ended;
  for (auto it = ends.first; it != ends.second; ++it) ended.push_back(it->second[0]);
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"0", "1"}));

  const auto renderRows = ReadTrace(render);
  // The texture's decode: present 0, a time, 64 bytes, format 6.
  ASSERT_EQ(renderRows.count("texture_decode"), 1u);
  const auto& decode = renderRows.find("texture_decode")->second;
  EXPECT_EQ(decode[0], "0");
  EXPECT_EQ(decode[2], "64");
  EXPECT_EQ(decode[3], "6");
  // The draw phases: one event of each kind per present, the first carrying
  // the texture phase's sum.
  for (const char* name :
       {"draw_geometry_shader_texture", "draw_pipeline_constants_descriptor", "draw_record_and_signature"})
    EXPECT_EQ(renderRows.count(name), 2u) << name;
  bool sawSum = false;
  auto phases = renderRows.equal_range("draw_geometry_shader_texture");
  for (auto it = phases.first; it != phases.second; ++it)
    sawSum = sawSum || (it->second[0] == "0" && it->second[3] == "11");
  EXPECT_TRUE(sawSum);
  // Present's rows reach the render trace too.
  EXPECT_EQ(renderRows.count("present_begin"), 2u);
}

// Submissions and their GPU times reach the render trace only from a device
// that keeps timestamps; without them there is nothing to measure.
TEST(VulkanTraceSwitches, SubmissionsAreTracedOnlyWhereTheDeviceKeepsTimestamps) {
  if (std::getenv(kChildMark)) RunChild();
  for (const bool timestamps : {true, false}) {
    SCOPED_TRACE(timestamps ? "timestamps" : "no timestamps");
    shelltest::TempDir dir("vksubmit");
    const std::string render = (dir.path() / "render.csv").string();
    const std::string out = (dir.path() / "uvrect.txt").string();
    std::vector<std::pair<std::string, std::string>> env = {{"KESTREL_VK_TRACE_OUT", out},
                                                             {"XBE_RENDER_TRACE", render}};
    if (!timestamps) env.emplace_back("KESTREL_VK_TRACE_NO_TIMESTAMPS", "1");
    ASSERT_NO_FATAL_FAILURE(RunChildTest("SubmissionsAreTracedOnlyWhereTheDeviceKeepsTimestamps", env));
    const auto rows = ReadTrace(render);
    EXPECT_EQ(rows.count("present_begin"), 2u);  // the trace itself was written
    if (timestamps) {
      EXPECT_GE(rows.count("gpu_submit"), 2u);
    } else {
      EXPECT_EQ(rows.count("gpu_submit"), 0u);
      EXPECT_EQ(rows.count("gpu_segment"), 0u);
    }
  }
}

}  // namespace
