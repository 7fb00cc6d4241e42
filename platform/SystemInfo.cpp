/*
 * Describes the host: system name, processor, memory and display adapters. Nothing is cached, and
 * a source that cannot be read gives a fallback such as "unknown", 1, 0 or an empty list rather
 * than an error code. Text read from sysfs goes through Trim, because those values end in a
 * newline that would break comparisons and joined descriptions.
 */
#include "platform/SystemInfo.h"

#include <cpuid.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/Files.h"

namespace platform {
namespace {

std::string Trim(std::string s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::string ReadTrimmed(const std::filesystem::path& path) {
  std::string text;
  if (!ReadFile(path.string(), text)) return {};
  return Trim(text);
}

}  // namespace

std::string OperatingSystemNameFrom(const std::string& osReleaseText, const std::string& kernel) {
  std::string pretty;
  std::istringstream in(osReleaseText);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of PRETTY_NAME=. The quotes go only when both ends match, so "Some Linux"
    // loses its pair while a lone quote stays; a later matching line replaces an earlier one.
    pretty = Trim(line.substr(12));
    if (pretty.size() >= 2 && (pretty.front() == '"' || pretty.front() == '\'') &&
        pretty.back() == pretty.front())
      pretty = pretty.substr(1, pretty.size() - 2);
  }
  if (pretty.empty() && kernel.empty()) return "unknown";
  if (pretty.empty()) return kernel;
  if (kernel.empty()) return pretty;
  return pretty + " (" + kernel + ")";
}

std::string OperatingSystemName() {
  std::string text;
  if (!ReadFile("/etc/os-release", text)) ReadFile("/usr/lib/os-release", text);
  std::string kernel;
  utsname u{};
  if (uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release + " " + u.machine;
  return OperatingSystemNameFrom(text, kernel);
}

std::string ProcessorBrand() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // Leaf 0x80000000 gives the highest extended leaf in eax. The brand text needs leaves 0x80000002
  // to 0x80000004, so a highest leaf of 0x80000003 is still too low.
  if (!__get_cpuid(0x80000000u, &eax, &ebx, &ecx, &edx) || eax <= 0x80000003u) return "unknown";
  // Three leaves of 16 bytes fill 48; the 49th byte stays zero and ends the string.
  char brand[49] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    unsigned r[4] = {};
    __get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]);
    std::memcpy(brand + leaf * 16, r, 16);
  }
  std::string text = Trim(brand);
  return text.empty() ? "unknown" : text;
}

unsigned long LogicalProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned long>(n) : 1ul;
}

uint64_t PhysicalMemoryBytes() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes, so the product is the size; both are widened to 64
  // bits before multiplying.
  return uint64_t(info.totalram) * uint64_t(info.mem_unit);
}

std::vector<DisplayAdapter> DisplayAdapters(const std::string& drmClassRoot) {
  namespace fs = std::filesystem;
  std::vector<std::pair<int, fs::path>> cards;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(drmClassRoot, ec)) {
    const std::string name = entry.path().filename().string();
    // "card0" is an adapter; "card0-HDMI-A-1" is one of its connectors.
    if (name.rfind("card", 0) != 0 || name.size() == 4) continue;
    if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    cards.emplace_back(std::stoi(name.substr(4)), entry.path());
  }
  // Sorted by number, since directory order is unspecified and text order would put card10 before
  // card2.
  std::sort(cards.begin(), cards.end());
  std::vector<DisplayAdapter> adapters;
  for (const auto& [index, path] : cards) {
    const fs::path device = path / "device";
    std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
    if (ec) driver.clear();
    std::string vendor = ReadTrimmed(device / "vendor");
    std::string product = ReadTrimmed(device / "device");
    auto strip = [](std::string id) { return id.rfind("0x", 0) == 0 ? id.substr(2) : id; };
    std::string description = driver.empty() ? "unknown" : driver;
    // Driver drv with ids 0x1234 and 0x5678 gives "drv [1234:5678]"; with either id missing, the
    // driver name stands alone.
    if (!vendor.empty() && !product.empty())
      description += " [" + strip(vendor) + ":" + strip(product) + "]";
    const bool primary = ReadTrimmed(device / "boot_vga") == "1";
    auto same = [&](const DisplayAdapter& a) { return a.description == description; };
    // Cards with the same description give one row, taken from the lowest-numbered card.
    if (std::any_of(adapters.begin(), adapters.end(), same)) continue;
    adapters.push_back({description, primary});
  }
  return adapters;
}

}  // namespace platform
