// The graphics diagnostics on lavapipe: frame and periodic captures checked
// by their folders, BMP bytes and frame.txt lines; the audits of the first
// nine draws; the once-a-second "perf:" lines under a stepped clock; and the
// switches' parsers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "app/services/CrashHooks.h"
#include "gpu/GpuState.h"
#include "gpu/ShaderRecords.h"
#include "gpu/SurfaceDesc.h"
#include "gpu/TextureFormats.h"
#include "gpu/Threaded.h"
#include "gpu/shaders/ShaderKeys.h"
#include "gpu/vulkan/VulkanDiagnostics.h"
#include "kernel/GuestMemory.h"
#include "tests/gpu/vulkan/PresentRig.h"

namespace {

namespace fs = std::filesystem;
// Guest address of the surface headers. Surface() puts them 32 bytes apart, so the 0x1000 bytes
// named in the fixture's constructor have room for 128 slots.
constexpr uint32_t kHeaders = 0x00400000;

using vktest::Lines;
using vktest::ReadFile;
using vktest::U32;

// A fresh folder under the system's temporary folder, removed afterwards.
struct TempFolder {
  TempFolder() {
    // mkdtemp replaces the X characters in place, so the string has to be writable, and after the
    // call it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "kestrel-diag-XXXXXX").string();
    // If this throws, the object never counts as constructed and its destructor does not run, so
    // remove_all is never reached with an empty path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path = pattern;
  }
  // Takes everything the test wrote below the folder with it. A folder that the test has already
  // removed is no error.
  ~TempFolder() { fs::remove_all(path); }
  fs::path path;
};

TEST(GraphicsDiagnosticsParsing, BmpHeaderBytes) {
  const auto h = gpu::BmpHeader(640, 480);
  const std::vector<uint8_t> bytes(h.begin(), h.end());
  ASSERT_EQ(bytes.size(), 54u);
  EXPECT_EQ(bytes[0], 'B');
  EXPECT_EQ(bytes[1], 'M');
  struct Field {
    size_t offset;
    uint32_t value;
  };
  // Pairs of byte offset and 32-bit value: the file size is 54 + 1,228,800 = 1,228,854, and the
  // pixels start at byte 54, behind a 14-byte file header and a 40-byte info header. The negative
  // height marks rows stored from the top down.
  const Field fields[] = {{2, 54 + 640 * 480 * 4}, {6, 0},  {10, 54}, {14, 40},     {18, 640},
                          {22, uint32_t(-480)},    {30, 0}, {34, 640 * 480 * 4},   {38, 0},
                          {42, 0},                 {46, 0}, {50, 0}};
  for (const Field& f : fields) EXPECT_EQ(U32(bytes, f.offset), f.value) << f.offset;
  // Planes and bits per pixel are 16-bit fields side by side, so each is put together from two
  // bytes instead of being read with U32.
  EXPECT_EQ(bytes[26] | bytes[27] << 8, 1);   // planes
  EXPECT_EQ(bytes[28] | bytes[29] << 8, 32);  // bits per pixel
}

TEST(GraphicsDiagnosticsParsing, LogFrameAndCaptureEveryTables) {
  // The largest 64-bit value stands for "no frame". The highest frame number in the table is
  // therefore one below it, and 2^64, which would overflow, also gives none.
  const uint64_t none = ~uint64_t{0};
  const struct {
    const char* text;
    uint64_t frame;
  } frames[] = {{nullptr, none}, {"", none},  {"12", 12},      {"12a", none}, {"-1", none},  {"+3", none},
                {" 7", none},    {"0", 0},    {"007", 7},      {"18446744073709551614", 18446744073709551614ull},
                {"18446744073709551616", none}};
  for (const auto& c : frames) EXPECT_EQ(gpu::ParseLogFrame(c.text), c.frame) << (c.text ? c.text : "(unset)");
  const struct {
    const char* text;
    uint32_t every;
  } every[] = {{nullptr, 0}, {"", 0}, {"60", 60}, {"0", 0}, {"x", 0}, {"5x", 5}, {"99999999999", 0xFFFFFFFFu}};
  // This parser is more lenient than the one for frames: "5x" counts as 5 where "12a" is refused,
  // and a number too large for 32 bits is held at 0xFFFFFFFF. A result of 0 means no periodic
  // captures.
  for (const auto& c : every) EXPECT_EQ(gpu::ParseCaptureEvery(c.text), c.every) << (c.text ? c.text : "(unset)");
}

// Each test gets a new fixture, and with it an empty state and a temporary folder of its own. The
// helpers build surfaces in guest memory, clear them through the back end and check the files that
// result.
class VulkanDiagnostics : public vktest::HeadlessBackendTest {
 protected:
  VulkanDiagnostics() : HeadlessBackendTest(kHeaders, 0x1000) {}
  // A w x h linear colour surface at physical `data` described by the header
  // at kHeaders + slot x 32.
  gpu::SurfaceDesc Surface(uint32_t slot, uint32_t data, uint32_t w, uint32_t h) {
    // Rows are padded to a multiple of 64 bytes: a width of 8 needs 32 bytes and gets 64.
    const uint32_t pitch = (w * 4 + 63) & ~63u;
    // The last word packs width - 1, height - 1 from bit 12 and the pitch in 64-byte units, less
    // one, from bit 24. For 8 x 4 that is 7 | 3 << 12 = 0x3007.
    const uint32_t words[5] = {0x40001, data, 0, 0x1200, (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24};
    EXPECT_TRUE(kernel::WriteGuest(kHeaders + slot * 32, words, sizeof words));
    EXPECT_TRUE(kernel::FillGuest(kernel::PhysicalToVirtual(data), 0, pitch * h));
    // The description is made from the header's guest address, so the header has to be written
    // first.
    return gpu::MakeSurfaceDesc(kHeaders + slot * 32);
  }
  // Leaves the surface bound in `state`. Tests that call BindTargets or AuditDraw afterwards work
  // with whichever surface was cleared last, so the order of the clears matters to them.
  void ClearTo(const gpu::SurfaceDesc& surface, uint32_t colour) {
    state.renderTarget = surface;
    state.viewport = {0, 0, 640, 480, 0.0f, 1.0f};
    // No rectangles are given, so the whole surface is cleared. The flags F0 and the depth 0.5
    // reappear in the lines of frame.txt.
    b.Clear(&state, 0, nullptr, 0xF0, colour, 0.5f, 0);
  }
  // Every pixel of a BMP file of the given size holds `colour`.
  void ExpectBmp(const fs::path& path, uint32_t w, uint32_t h, uint32_t colour) {
    const std::vector<uint8_t> bytes = ReadFile(path);
    // The size is asserted before any field is read, which keeps the U32 reads inside the buffer.
    // A failure leaves only this helper; the calling test goes on.
    ASSERT_EQ(bytes.size(), 54u + w * h * 4) << path;
    EXPECT_EQ(U32(bytes, 18), w) << path;
    EXPECT_EQ(U32(bytes, 22), uint32_t(-int32_t(h))) << path;
    // Wrong pixels are counted first, so a bad picture gives one failure instead of one per pixel.
    uint32_t wrong = 0;
    for (size_t at = 54; at < bytes.size(); at += 4) wrong += U32(bytes, at) != colour;
    EXPECT_EQ(wrong, 0u) << path;
  }
  GpuState state{};
  TempFolder temp;
};

TEST_F(VulkanDiagnostics, AFrameCaptureWritesEachTargetAtItsSwitchAndTheFinalPicture) {
  b.captureRoot_ = temp.path.string();
  const gpu::SurfaceDesc a = Surface(0, 0x00600000, 8, 4);
  const gpu::SurfaceDesc other = Surface(1, 0x00700000, 4, 2);
  app::FrameCaptureRequested = true;
  // Starting the capture consumes the request flag, so one request gives one capture.
  b.StartFrameCapture();
  ASSERT_TRUE(b.FrameCaptureOpen());
  EXPECT_FALSE(app::FrameCaptureRequested.load());
  // Copied while the capture is open, since the files are checked after it has been finished.
  const fs::path folder = b.capture_.folder;
  EXPECT_EQ(folder.parent_path(), fs::weakly_canonical(temp.path));
  EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex("[0-2][0-9][0-5][0-9][0-6][0-9]")));

  ClearTo(a, 0xFF102030u);      // 0000
  ClearTo(other, 0xFF405060u);  // 0001: A is written as it stood
  ClearTo(a, 0xFF708090u);      // 0002: B is written
  b.CopyRects(&a, &other, 0, 0, 0);  // 0003: a GPU copy, no switch
  b.FinishFrameCapture(&a);     // A once more, then the final picture
  EXPECT_FALSE(b.FrameCaptureOpen());

  const std::vector<std::string> lines = Lines(folder / "frame.txt");
  // One line per command: three clears and one copy. Closing the capture adds no line.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "0000 clear rt 00600000 ds 00000000 flags F0 color FF102030 z 0.500");
  EXPECT_EQ(lines[1], "0001 clear rt 00700000 ds 00000000 flags F0 color FF405060 z 0.500");
  EXPECT_EQ(lines[2], "0002 clear rt 00600000 ds 00000000 flags F0 color FF708090 z 0.500");
  EXPECT_EQ(lines[3], "0003 copy 00600000 to 00700000");
  // The number in the name is that of the command that switched away from the Target, and the rest
  // is the surface's virtual address, 0x80600000 for physical 0x00600000. The picture shows the
  // first clear's colour because it is taken before the Target is drawn again.
  ExpectBmp(folder / "0001_80600000.bmp", 8, 4, 0xFF102030u);
  ExpectBmp(folder / "0002_80700000.bmp", 4, 2, 0xFF405060u);
  // Four commands, 0 to 3, were recorded, so the picture taken at the end gets number 4.
  ExpectBmp(folder / "0004_80600000.bmp", 8, 4, 0xFF708090u);
  ExpectBmp(folder / "final.bmp", 8, 4, 0xFF708090u);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) files += entry.is_regular_file();
  // Three Target pictures, final.bmp and frame.txt. The destination of the copy gets no picture,
  // because a copy does not switch Targets.
  EXPECT_EQ(files, 5u);
  EXPECT_TRUE(log.Has("1|vulkan: frame captured to " + folder.string())) << log.Dump();

  // Without a capture folder the request is used up and starts nothing later.
  b.captureRoot_.clear();
  app::FrameCaptureRequested = true;
  b.StartFrameCapture();
  EXPECT_FALSE(b.FrameCaptureOpen());
  EXPECT_FALSE(app::FrameCaptureRequested.load());
  b.captureRoot_ = temp.path.string();
  // No new request was made, so a valid folder alone must not open a capture; the earlier request
  // is not kept for later.
  b.StartFrameCapture();
  EXPECT_FALSE(b.FrameCaptureOpen());
}

TEST_F(VulkanDiagnostics, EveryNthPresentWritesTheFrontAtGuestAndHostSize) {
  b.captureRoot_ = temp.path.string();
  b.captureEvery_ = 60;
  // Set before the first clear, because the Target is created there: 6 x 4 guest pixels become 12
  // x 8 host pixels.
  b.renderScale_ = 2.0f;
  const gpu::SurfaceDesc front = Surface(0, 0x00600000, 6, 4);
  ClearTo(front, 0xFF336699u);
  gpu::Target* t = b.GetTarget(&front, false);
  ASSERT_NE(t, nullptr);
  // With a step of 60 only 0, 60 and 120 are multiples; 30 and 119 must write nothing. The count
  // is set by hand because the capture reads it from the back end.
  for (uint64_t present : {0, 30, 60, 119, 120}) {
    b.presentCount_ = present;
    b.PeriodicFrontCapture(t);
  }
  const fs::path folder = fs::weakly_canonical(temp.path);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted. The plain name comes before its _host
  // partner because '.' sorts before '_'.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {"front_00000.bmp", "front_00000_host.bmp", "front_00060.bmp",
                                             "front_00060_host.bmp", "front_00120.bmp", "front_00120_host.bmp"};
  EXPECT_EQ(names, expected);
  ExpectBmp(folder / "front_00060.bmp", 6, 4, 0xFF336699u);
  ExpectBmp(folder / "front_00060_host.bmp", 12, 8, 0xFF336699u);
  EXPECT_TRUE(log.HasSubstring("vulkan: periodic front capture " + (folder / "front_00120.bmp").string() +
                               " (present 120, guest 6x4 host 12x8 drawn=1)"))
      << log.Dump();

  // 0 writes none.
  fs::remove_all(folder);
  b.captureEvery_ = 0;
  // Present 0 is a multiple of every step, so it would be due if a step of 0 were not handled
  // apart. The folder was removed beforehand, and its absence afterwards shows that nothing was
  // written.
  b.presentCount_ = 0;
  b.PeriodicFrontCapture(t);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(VulkanDiagnostics, OnlyTheFirstNineDrawsAreAuditedWithTheirState) {
  // Neither level exists yet, so the audit has to create the parent folder as well.
  const fs::path folder = temp.path / "audit" / "deeper";
  b.auditRoot_ = folder.string();
  // The count is shared by the whole process. Without this reset, draws audited by an earlier test
  // would use up some of the nine.
  gpu::AuditedDrawCount() = 0;
  // Each state gets a value of its own, so a shifted or shortened dump shows up in the first and
  // last words checked below.
  for (uint32_t i = 0; i < 166; ++i) state.renderStates[i] = 0x1000 + i;
  state.textureStageStates[1][3] = 0xABCD;
  state.renderTarget.Data = 0x00600000;
  auto shader = std::make_shared<gpu::PixelShader>();
  shader->definition[0] = 0x11223344;
  state.pixelShader = shader;
  gpu::PixelShaderKey key{};
  key.programmable = 1;
  key.combinerCount = 1;
  std::vector<uint8_t> constants(2144);
  for (size_t i = 0; i < constants.size(); ++i) constants[i] = uint8_t(i * 7);
  // Texture 0: a 4x2 linear A8R8G8B8 texture of known words.
  const gpu::SurfaceDesc texture = Surface(2, 0x00500000, 4, 2);
  // Rows in guest memory are 64 bytes apart although only 16 bytes are used. Pixel 5 lies at 64 +
  // 4 = 68 there, but at byte 20 of the decoded dump, whose rows are packed. Surface() zeroes the
  // memory, so the words are written after it.
  for (uint32_t i = 0; i < 8; ++i)
    kernel::WriteU32(kernel::PhysicalToVirtual(0x00500000) + (i / 4) * 64 + (i % 4) * 4, 0xFF000000u + i);
  gpu::AuditTexture texture0;
  texture0.header = texture.header;

  // Three draws more than are audited: draws 0 to 8 leave files, and 9 to 11 must leave none.
  for (uint32_t draw = 0; draw < 12; ++draw) b.AuditDraw(&state, &key, texture0, constants.data());

  for (uint32_t i = 0; i < 9; ++i) {
    const std::string n = std::to_string(i) + "_";
    for (const char* name : {"pixel.hlsl", "pixel-key.bin", "draw-constants.bin", "render-state.bin",
                             "texture-states.bin", "pixel-definition.bin", "texture0-decoded.bin", "state.txt"})
      EXPECT_TRUE(fs::exists(folder / (n + name))) << n + name;
    EXPECT_TRUE(log.Has("4|vk-audit: draw " + std::to_string(i) + " captured"));
  }
  // Looks at every file, so output of a later draw is caught under whatever name it has.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.size() > 2 && name[0] >= '0' && name[0] <= '8' && name[1] == '_') << name;
  }
  EXPECT_FALSE(log.HasSubstring("vk-audit: draw 9"));

  EXPECT_EQ(ReadFile(folder / "3_draw-constants.bin"), constants);
  const std::vector<uint8_t> states = ReadFile(folder / "3_render-state.bin");
  // 166 render states of 4 bytes each.
  ASSERT_EQ(states.size(), 664u);
  EXPECT_EQ(U32(states, 0), 0x1000u);
  EXPECT_EQ(U32(states, 165 * 4), 0x1000u + 165);
  const std::vector<uint8_t> stages = ReadFile(folder / "3_texture-states.bin");
  ASSERT_EQ(stages.size(), 512u);
  // The dump holds four stages of 32 words, 512 bytes in all. State 3 of stage 1 is therefore word
  // 35, at byte 140.
  EXPECT_EQ(U32(stages, (32 + 3) * 4), 0xABCDu);
  const std::vector<uint8_t> keyBytes = ReadFile(folder / "3_pixel-key.bin");
  ASSERT_EQ(keyBytes.size(), 340u);
  EXPECT_EQ(std::memcmp(keyBytes.data(), &key, 340), 0);
  const std::vector<uint8_t> definition = ReadFile(folder / "3_pixel-definition.bin");
  ASSERT_EQ(definition.size(), 240u);
  EXPECT_EQ(U32(definition, 0), 0x11223344u);
  EXPECT_FALSE(ReadFile(folder / "3_pixel.hlsl").empty());
  const std::vector<uint8_t> decoded = ReadFile(folder / "3_texture0-decoded.bin");
  ASSERT_EQ(decoded.size(), 32u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(U32(decoded, i * 4), 0xFF000000u + i) << i;
  // The header address is kHeaders + 2 * 32 for slot 2, and the data address is printed as a
  // virtual one. No "target" line appears because this test binds no pass; only the render
  // target's address was set.
  EXPECT_EQ(Lines(folder / "3_state.txt"),
            (std::vector<std::string>{"present 0 rt 00600000",
                                      "texture0 header 00400040 data 80500000 format 12 size 4x2 pitch 64 target 0",
                                      "decoded-pitch 16"}));
  EXPECT_FALSE(fs::exists(folder / "3_vertex-program.bin"));  // no vertex shader bound
}

TEST_F(VulkanDiagnostics, TheBoundTargetAndATargetSampledAsTextureZeroAreDumped) {
  const fs::path folder = temp.path / "audit";
  b.auditRoot_ = folder.string();
  gpu::AuditedDrawCount() = 0;
  const gpu::SurfaceDesc rt = Surface(0, 0x00600000, 4, 2);
  const gpu::SurfaceDesc sampled = Surface(1, 0x00700000, 2, 2);
  ClearTo(sampled, 0xFF0000FFu);
  // Cleared last so that `state` still names this surface when BindTargets runs.
  ClearTo(rt, 0xFFFF0000u);
  ASSERT_TRUE(b.BindTargets(&state));
  gpu::AuditTexture texture0;
  texture0.header = sampled.header;
  texture0.isTarget = true;
  texture0.view = b.GetTarget(&sampled, false)->image.view;
  // The layout is copied before the audit, which has to read the bound image back in the middle of
  // a pass; drawing continues afterwards and relies on the old layout.
  const VkImageLayout before = VkImageLayout(b.passColour_->image.layout);
  // The audit also accepts a draw without a pixel shader key or constants.
  b.AuditDraw(&state, nullptr, texture0, nullptr);
  EXPECT_EQ(VkImageLayout(b.passColour_->image.layout), before);  // put back as it was
  const std::vector<uint8_t> target = ReadFile(folder / "0_target.bgra");
  // The .bgra files are bare pixels with no header or row padding: 4 x 2 x 4 = 32 bytes. The size
  // is found only in state.txt.
  ASSERT_EQ(target.size(), 4u * 2 * 4);
  for (size_t at = 0; at < target.size(); at += 4) EXPECT_EQ(U32(target, at), 0xFFFF0000u);
  const std::vector<uint8_t> stage0 = ReadFile(folder / "0_stage0-target.bgra");
  ASSERT_EQ(stage0.size(), 2u * 2 * 4);
  for (size_t at = 0; at < stage0.size(); at += 4) EXPECT_EQ(U32(stage0, at), 0xFF0000FFu);
  const std::vector<std::string> lines = Lines(folder / "0_state.txt");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "target 4 2");
  EXPECT_EQ(lines[2], "texture0 header 00400020 data 80700000 format 12 size 2x2 pitch 64 target 1");
  EXPECT_EQ(lines[3], "stage0-target 2 2");
  EXPECT_FALSE(fs::exists(folder / "0_texture0-decoded.bin"));  // a Target is not decoded
}

TEST_F(VulkanDiagnostics, ATextureUploadSampledAsTextureZeroIsDumped) {
  const fs::path folder = temp.path / "audit";
  b.auditRoot_ = folder.string();
  gpu::AuditedDrawCount() = 0;
  ClearTo(Surface(0, 0x00600000, 4, 2), 0xFFFF0000u);
  ASSERT_TRUE(b.BindTargets(&state));
  const gpu::SurfaceDesc texture = Surface(2, 0x00500000, 4, 2);
  for (uint32_t i = 0; i < 8; ++i)
    kernel::WriteU32(kernel::PhysicalToVirtual(0x00500000) + (i / 4) * 64 + (i % 4) * 4, 0xFF102030u + i * 0x010101);
  state.textures[0] = texture.header;
  gpu::StageBindings stages;
  ASSERT_TRUE(gpu::DecodeTextureHeader(texture.header, stages.headers[0]));
  // Uploads the texture described by the decoded header and puts its view into stages.views[0].
  // The audit is then handed that view, with isTarget left at its default, and so takes the upload
  // path.
  b.PrepareCachedTexture(0, &state, stages);
  ASSERT_NE(stages.views[0], VK_NULL_HANDLE);
  gpu::AuditTexture texture0;
  texture0.header = texture.header;
  texture0.view = stages.views[0];
  b.AuditDraw(&state, nullptr, texture0, nullptr);
  const std::vector<uint8_t> upload = ReadFile(folder / "0_stage0-upload.bgra");
  ASSERT_EQ(upload.size(), 4u * 2 * 4);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(U32(upload, i * 4), 0xFF102030u + i * 0x010101) << i;
  const std::vector<std::string> lines = Lines(folder / "0_state.txt");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "stage0-upload 4 2");
  EXPECT_FALSE(fs::exists(folder / "0_stage0-target.bgra"));  // a texture is not a Target
}

TEST_F(VulkanDiagnostics, AnAuditFolderThatCannotBeMadeIsLoggedAndTheDrawGoesOn) {
  // A plain file where a parent folder should be.
  const fs::path blocker = temp.path / "file";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // audit tries to make a folder beneath it.
  std::ofstream(blocker) << "x";
  b.auditRoot_ = (blocker / "audit").string();
  gpu::AuditedDrawCount() = 0;
  b.AuditDraw(&state, nullptr, gpu::AuditTexture{}, nullptr);
  EXPECT_TRUE(log.HasSubstring("2|vk-audit: folder " + (blocker / "audit").string() + " cannot be made")) << log.Dump();
  // A draw that could not be written does not count towards the nine.
  EXPECT_EQ(gpu::AuditedDrawCount().load(), 0u);
  // The back end still works: a clear and a read-back land.
  const gpu::SurfaceDesc rt = Surface(0, 0x00600000, 4, 2);
  ClearTo(rt, 0xFF445566u);
  b.ReadBack(kernel::PhysicalToVirtual(0x00600000), 0);
  EXPECT_EQ(kernel::ReadU32(kernel::PhysicalToVirtual(0x00600000)), 0xFF445566u);
}

// The tests' time in nanoseconds. It lives outside the fixture so that the plain function below
// can serve as the back end's clock.
uint64_t g_now = 0;
uint64_t SteppedClock() { return g_now; }

TEST_F(VulkanDiagnostics, PerfLinesComeOncePerSecondAndStartFromZero) {
  b.perfClock_ = SteppedClock;
  g_now = 5'000'000'000ull;
  b.perfStart_ = g_now;
  b.perfFrames_ = 0;
  // These counters are shared by the process and may hold amounts from earlier tests, so they are
  // cleared before the window is measured.
  gpu::PerfFigures& p = gpu::GetPerfFigures();
  gpu::RecorderCounters& r = gpu::GetRecorderCounters();
  p.drawMs = p.clearMs = p.copyMs = p.presentMs = 0.0;
  p.clears = 0;
  p.copies = 0;
  r.recordNs = 0;
  r.totalWaitNs = 0;
  r.labelledWaits = 0;
  r.captureNs = 0;
  r.noOverwriteReadBacks = 0;
  p.xdkDrawNs = 0;
  for (auto& w : r.waitNs) w = 0;
  gpu::GetSegmentCounters().uploadBytes = 0;
  gpu::GetSegmentCounters().overflowAllocations = 0;
  gpu::GetSegmentCounters().staleAllocations = 0;

  auto perfLines = [&] {
    size_t n = 0;
    for (const std::string& l : log.Lines()) n += l.rfind("4|perf: ", 0) == 0;
    return n;
  };
  // Ten frames over 999 ms: nothing yet.
  for (int i = 0; i < 10; ++i) {
    // Ten steps of 99.9 ms make 999 ms, one millisecond short of a report.
    g_now += 99'900'000;
    b.ReportPerf();
  }
  EXPECT_EQ(perfLines(), 0u);
  p.drawMs = 40.0;
  p.presentMs = 20.0;
  p.clears = 20;
  r.recordNs = 25'000'000;
  // Only the read-back share of the waiting is set. The total stays 0, which is why the line below
  // shows 0.00 ms waiting next to 0.45 for read-back.
  r.waitNs[0] = 5'000'000;
  r.lockReadBacks = 3;
  gpu::GetSegmentCounters().uploadBytes = 10 * 1048576;
  // The eleventh frame reaches one second.
  g_now += 1'000'000;
  b.ReportPerf();
  // Amounts are divided by the 11 frames of the window: 40 ms of drawing gives 3.64, 20 ms of
  // presenting 1.82, together 5.45. The rest of the 90.91 ms frame, 85.45, is "other".
  ASSERT_EQ(perfLines(), 3u) << log.Dump();
  EXPECT_TRUE(log.Has("4|perf: 11.0 fps 90.91 ms/frame | host 5.45 (draw 3.64 clear 0.00 copy 0.00 present 1.82) "
                      "other 85.45"))
      << log.Dump();
  EXPECT_TRUE(log.HasSubstring("4|perf: title thread per frame: recording 2.27 ms, waiting 0.00 ms (0.0 waits: "
                               "read-back 0.45 resource 0.00"))
      << log.Dump();
  EXPECT_TRUE(log.HasSubstring("read-backs waited for: 0.3 lock, 0.0 NOOVERWRITE")) << log.Dump();
  EXPECT_TRUE(log.HasSubstring("0.9 MB upload")) << log.Dump();
  EXPECT_TRUE(log.HasSubstring("| 2 clears 0 copies per frame")) << log.Dump();
  // Everything the lines named starts again from zero.
  EXPECT_EQ(p.drawMs, 0.0);
  EXPECT_EQ(p.presentMs, 0.0);
  EXPECT_EQ(p.clears.load(), 0u);
  EXPECT_EQ(r.recordNs.load(), 0u);
  EXPECT_EQ(r.waitNs[0].load(), 0u);
  EXPECT_EQ(r.lockReadBacks.load(), 0u);
  EXPECT_EQ(gpu::GetSegmentCounters().uploadBytes.load(), 0u);
  EXPECT_EQ(b.perfFrames_, 0u);
  // The new window starts at the time of the report, so the next one is due a full second later.
  EXPECT_EQ(b.perfStart_, g_now);
  // The next window needs its own full second.
  g_now += 999'000'000;
  b.ReportPerf();
  EXPECT_EQ(perfLines(), 3u);
  g_now += 1'000'000;
  b.ReportPerf();
  // Two frames fell into this window, hence 2.0 fps. With all amounts back at zero, the whole 500
  // ms counts as "other".
  EXPECT_EQ(perfLines(), 6u);
  EXPECT_TRUE(log.Has("4|perf: 2.0 fps 500.00 ms/frame | host 0.00 (draw 0.00 clear 0.00 copy 0.00 present 0.00) "
                      "other 500.00"))
      << log.Dump();
}

TEST_F(VulkanDiagnostics, PhaseMarksAddOnlyWhileDetailTimingIsOn) {
  // Set one million nanoseconds into the past, so the phase has a known minimum length however
  // fast the test runs.
  uint64_t mark = gpu::ReadPhaseClock() - 1'000'000;
  b.detailTiming_ = false;
  b.MarkPhase(&mark, 2);
  EXPECT_EQ(b.phaseTotals_.ns[2], 0u);
  b.detailTiming_ = true;
  const uint64_t before = mark;
  b.MarkPhase(&mark, 2);
  // This also needs the call made with timing off to have left the mark where it was; had it moved
  // on, the million nanoseconds would be lost.
  EXPECT_GE(b.phaseTotals_.ns[2], 1'000'000u);
  // MarkPhase adds the time since the mark and then moves the mark to now, so consecutive phases
  // join without a gap.
  EXPECT_EQ(b.phaseTotals_.ns[2], mark - before);
  b.MarkPhase(&mark, 8);  // no such phase: nothing changes
  uint64_t sum = 0;
  for (uint64_t ns : b.phaseTotals_.ns) sum += ns;
  // Comparing the sum shows that no other phase received time either.
  EXPECT_EQ(sum, b.phaseTotals_.ns[2]);
  // Reporting also clears the totals, so each report covers only the time since the last one.
  b.ReportDrawPhases();
  for (uint64_t ns : b.phaseTotals_.ns) EXPECT_EQ(ns, 0u);
}

}  // namespace
