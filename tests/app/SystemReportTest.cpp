/*
 * Checks the start-up system report against a made-up graphics card tree and fixed OS texts, so
 * the results don't depend on the machine's own cards or distribution. The report test builds the
 * tree in a temporary folder, collects the logged lines through a capture hook and matches them
 * one by one, in order. The other test feeds the OS name function directly and probes the hardware
 * queries at their edges.
 */
#include "app/SystemReport.h"

#include <regex>
#include <thread>

#include "app/services/Log.h"
#include "app/services/WindowState.h"
#include "platform/SystemInfo.h"
#include "tests/fixtures/ChildProcess.h"

namespace {

using shelltest::TempDir;

// Lays out one card as sysfs does: class/<card>/device links to the device folder, whose driver
// link carries the driver's name only in its target path. Cards may share a driver, since
// create_directories accepts a folder that already exists.
void MakeCard(const std::filesystem::path& root, const std::string& card, const std::string& driver,
              const std::string& vendor, const std::string& device, bool bootVga) {
  auto dev = root / "devices" / card;
  std::filesystem::create_directories(dev);
  std::filesystem::create_directories(root / "drivers" / driver);
  std::filesystem::create_symlink(root / "drivers" / driver, dev / "driver");
  std::ofstream(dev / "vendor") << vendor << "\n";
  std::ofstream(dev / "device") << device << "\n";
  std::ofstream(dev / "boot_vga") << (bootVga ? "1" : "0") << "\n";
  std::filesystem::create_directories(root / "class" / card);
  std::filesystem::create_symlink(dev, root / "class" / card / "device");
}

TEST(SystemReport, LinesMatchTheirPatternsInOrder) {
  TempDir dir("report");
  // Two cards of one kind (one adapter with two outputs, say) and another.
  MakeCard(dir.path(), "card0", "amdgpu", "0x1002", "0x73bf", false);
  // Same driver and ids as card0, so both share the line GPU 1 and card2 becomes GPU 2. That line
  // is expected without "(primary)" although boot_vga is 1 here: card0 has 0.
  MakeCard(dir.path(), "card1", "amdgpu", "0x1002", "0x73bf", true);
  MakeCard(dir.path(), "card2", "i915", "0x8086", "0x4680", true);
  // Connector and render entries sit beside the cards in the class folder and must add no GPU
  // line.
  std::filesystem::create_directories(dir.path() / "class" / "card0-HDMI-A-1");
  std::filesystem::create_directories(dir.path() / "class" / "renderD128");

  std::vector<std::string> lines;
  app::SetLogCapture([&](int level, const std::string& m) {
    // Other levels are dropped, so they cannot upset the line count below.
    if (level == 4) lines.push_back(m);
  });
  app::SystemReportInputs in;
  in.title = "Ozzel Quint: Kestrelmoor \xE2\x80\x93 PC Port";
  in.exeDirectory = "/opt/kestrelmoor";
  in.drmClassRoot = (dir.path() / "class").string();
  in.logSettings = [] { app::LogPrint(4, "Settings:"); };
  testing::internal::CaptureStderr();
  app::LogSystemReport(in);
  testing::internal::GetCapturedStderr();
  // The hook refers to the local lines, so it must be gone before the test returns.
  app::SetLogCapture(nullptr);

  const std::string threads = std::to_string(std::thread::hardware_concurrency());
  const std::vector<std::string> patterns = {
      "Ozzel Quint: Kestrelmoor \xE2\x80\x93 PC Port \\(default\\.xbe\\), "
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d",
      "Path: /opt/kestrelmoor",
      "OS: .+\\(Linux .+ x86_64\\)",
      "CPU: .+ \\(" + threads + " threads\\)",
      "RAM: \\d+\\.\\d GB",
      "GPU 1: amdgpu \\[1002:73bf\\]",
      "GPU 2: i915 \\[8086:4680\\] \\(primary\\)",
      // No desktop line: before SDL starts its size is not known.
      "Settings:",
  };
  // Stops here on a mismatch, as the loop indexes patterns by the line count.
  ASSERT_EQ(lines.size(), patterns.size());
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
}

TEST(SystemReport, OsNameSources) {
  struct Row {
    const char* osRelease;
    const char* kernel;
    const char* expected;
  };
  // Covers double, single and no quotes; an empty kernel drops the brackets, and an empty release
  // text leaves the kernel alone.
  const Row rows[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Linux 6.1.0 x86_64",
       "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0 x86_64)"},
      {"PRETTY_NAME='Arch Linux'\n", "", "Arch Linux"},
      {"PRETTY_NAME=Plain\n", "Linux 5 x86_64", "Plain (Linux 5 x86_64)"},
      {"", "Linux 6.1.0 x86_64", "Linux 6.1.0 x86_64"},
      {"", "", "unknown"},
  };
  for (const Row& r : rows) EXPECT_EQ(platform::OperatingSystemNameFrom(r.osRelease, r.kernel), r.expected);
  EXPECT_TRUE(platform::DisplayAdapters("/nonexistent/drm").empty());
  EXPECT_GT(platform::PhysicalMemoryBytes(), 0u);
}

}  // namespace
