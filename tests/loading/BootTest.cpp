// Boot in this process, with a binding whose entry is a host function that
// records what the first guest thread sees. Boot runs once per process, so the
// successful boot is one test; the refused images fail before anything is
// laid out, and are a table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/loading/Boot.h"
#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "kernel/fs/DeviceMap.h"
#include "tests/fixtures/TempDir.h"
#include "tests/kit/XbeBuilder.h"

namespace {

namespace fs = std::filesystem;

struct EntrySeen {
  std::mutex mutex;
  std::condition_variable cv;
  bool ran = false;
  uint32_t argument = 0xFFFFFFFF, tlsBytes = 0, stackBytes = 0;
} g_entry;

void HostEntry(X86Context& ctx, uint8_t*) {
  const uint32_t kpcr = ctx.fsBase;
  const uint32_t kthread = kernel::ReadU32(kpcr + 0x28);
  const uint32_t top = kernel::ReadU32(kpcr + 4), limit = kernel::ReadU32(kpcr + 8);
  const uint32_t tls = kernel::ReadU32(kthread + 40);
  {
    std::lock_guard lock(g_entry.mutex);
    g_entry.argument = kernel::ReadU32(ctx.esp + 4);
    g_entry.tlsBytes = top - tls;
    g_entry.stackBytes = top - limit;
    g_entry.ran = true;
  }
  g_entry.cv.notify_all();
  ctx.esp += 4;
}

const guest::TranslatedFunction kFunctions[] = {{0x11000, 0, &HostEntry}, {0, 0, nullptr}};
const uint32_t kResumes[] = {0};

void Bind(uint32_t entry) { guest::SetKeptBinding(GuestBinding{kFunctions, kResumes, 0x11000, 0x12000, entry, 0}); }

// Boot's level 1-3 lines, through the capture seam.
struct Captured {
  Captured() {
    app::SetLogCapture([this](int, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    });
  }
  ~Captured() { app::SetLogCapture(nullptr); }
  bool Has(const std::string& line) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  int Count(const std::string& prefix) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string All() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST(BootRefusal, ImagesBootCannotLayOut) {
  const struct {
    const char* name;
    void (*change)(kit::XbeSpec&);
    uint32_t bindingEntry;
    const char* line;
  } cases[] = {
      {"another entry", [](kit::XbeSpec&) {}, 0x11100,
       "boot: default.xbe entry 00011000 does not match the recompiled entry 00011100, wrong executable"},
      {"section past the image", [](kit::XbeSpec& s) { s.imageSize = 0x3000; }, 0x11000,
       "boot: default.xbe: section .data lies outside the image"},
      {"stack commit of 32 MB", [](kit::XbeSpec& s) { s.stackCommit = 0x2000000; }, 0x11000,
       "boot: default.xbe: stack commit too large"},
  };
  for (const auto& c : cases) {
    kit::XbeSpec spec = kit::TestTitleSpec();
    c.change(spec);
    Bind(c.bindingEntry);
    Captured log;
    std::vector<uint8_t> xbe = kit::BuildXbe(spec);
    EXPECT_FALSE(app::BootTitle(std::move(xbe), "default.xbe", "/nonexistent", "/nonexistent")) << c.name;
    EXPECT_TRUE(log.Has(c.line)) << c.name << "\n" << log.All();
    EXPECT_EQ(log.Count("boot: kernel imports"), 0) << c.name;
  }
  Bind(0x11000);
  Captured log;
  EXPECT_FALSE(app::BootTitle(std::vector<uint8_t>(100, 0), "default.xbe", "/x", "/x"));
  EXPECT_TRUE(log.Has("boot: default.xbe: not an XBE")) << log.All();
}

TEST(BootRun, LaysOutBindsMountsAndStartsTheEntry) {
  fixtures::TempDir dir("boot");
  const std::string game = dir.Path() + "/game", hdd = dir.Path() + "/hdd";
  fs::create_directories(game);
  fs::create_directories(hdd);
  fixtures::WriteHostFile(hdd + "/launch.bin", std::string("\x05\0\0\0", 4));
  kit::XbeSpec spec = kit::TestTitleSpec();
  // Two more imports after the title's own: one beyond the export table.
  const uint32_t count = uint32_t(kit::TestTitleImports().size());
  kit::Put32(spec.sections[1].raw, 4 * count, 0x80000000u | 500);
  kit::Put32(spec.sections[1].raw, 4 * count + 4, 0);
  const std::vector<uint8_t> file = kit::BuildXbe(spec);
  Bind(0x11000);
  Captured log;
  ASSERT_TRUE(app::BootTitle(file, "default.xbe", game, hdd)) << log.All();
  {
    std::unique_lock lock(g_entry.mutex);
    ASSERT_TRUE(g_entry.cv.wait_for(lock, std::chrono::seconds(60), [] { return g_entry.ran; }));
  }
  // The entry ran on its own thread with argument 0, 0x44 bytes of TLS (0x30
  // template + 0x10 zero fill, rounded, plus 4) and the 64 KB minimum stack
  // (the XBE asks for 0x8000).
  EXPECT_EQ(g_entry.argument, 0u);
  EXPECT_EQ(g_entry.tlsBytes, 0x44u);
  EXPECT_EQ(g_entry.stackBytes, 0x10000u);

  // Headers and preloaded sections as in the file, the preloaded sections'
  // reference counts (inside the headers) set to 1; the others zero, unloaded.
  std::vector<uint8_t> headers(0x1000), expected(file.begin(), file.begin() + 0x1000);
  kit::Put32(expected, kit::XbeSectionHeadersOffset + 24, 1);
  kit::Put32(expected, kit::XbeSectionHeadersOffset + 56 + 24, 1);
  kernel::ReadGuest(0x10000, headers.data(), headers.size());
  EXPECT_TRUE(headers == expected);
  EXPECT_EQ(kernel::ReadU32(0x11000), kit::Get32(spec.sections[0].raw, 0));
  EXPECT_EQ(kernel::ReadU8(0x12200), 0xA0u);
  EXPECT_EQ(kernel::ReadU32(0x12900), 0u);  // past .data's raw size
  EXPECT_EQ(kernel::ReadU32(0x14000), 0u);
  const uint32_t sectionHeaders = 0x10000 + kit::XbeSectionHeadersOffset;
  EXPECT_EQ(kernel::ReadU32(sectionHeaders + 24), 1u);
  EXPECT_EQ(kernel::ReadU32(sectionHeaders + 56 + 24), 1u);
  EXPECT_EQ(kernel::ReadU32(sectionHeaders + 112 + 24), 0u);

  // Imports: functions to their thunks, data to their blocks; ordinal 7 and
  // ordinal 500 are missing, the latter bound to the trapping thunk 0.
  const std::vector<uint32_t>& ordinals = kit::TestTitleImports();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t o = ordinals[i];
    const uint32_t data = guest::KernelExportRow(o).dataAddress;
    EXPECT_EQ(kernel::ReadU32(0x12000 + 4 * i), data ? data : guest::KernelThunkAddress(o)) << o;
  }
  EXPECT_EQ(kernel::ReadU32(0x12000 + 4 * count), guest::KernelThunkAddress(0));
  EXPECT_TRUE(log.Has("boot: kernel import 7 (DbgLoadImageSymbols) has no implementation")) << log.All();
  EXPECT_TRUE(log.Has("boot: kernel import 500 (?) has no implementation")) << log.All();
  EXPECT_TRUE(log.Has("boot: kernel imports resolved, 2 missing")) << log.All();
  EXPECT_TRUE(log.Has("boot: title 4B530001, entry 00011000, 3 sections")) << log.All();
  EXPECT_TRUE(log.Has("boot: library XAPILIB1 1.0.5849")) << log.All();
  EXPECT_TRUE(log.Has("boot: library D3D8     1.0.5849")) << log.All();

  // Drives: D: is the game folder, the partitions were made; launch data taken.
  EXPECT_EQ(kernel::QuerySymbolicLink("\\??\\D:"), "\\Device\\CdRom0");
  EXPECT_TRUE(fs::is_directory(hdd + "/E"));
  EXPECT_TRUE(log.Has("boot: launch data from the previous run, type 5")) << log.All();
  EXPECT_FALSE(fs::exists(hdd + "/launch.bin"));
}

}  // namespace
