#pragma once
// Facts about the host for the start-up report. Every query degrades to an
// empty or zero answer instead of failing.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// PRETTY_NAME of os-release (/etc, else /usr/lib) and the kernel from uname,
// e.g. "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64 x86_64)";
// "unknown" when neither is known. osReleaseText overrides the file for tests.
std::string OperatingSystemName();
std::string OperatingSystemNameFrom(const std::string& osReleaseText, const std::string& kernel);

// The processor brand string (CPUID 0x80000002-4, blanks trimmed), or
// "unknown" when the processor has no such leaves.
std::string ProcessorBrand();

// Logical processors online (at least 1).
unsigned long LogicalProcessorCount();

// Total physical memory in bytes (0 when unknown).
uint64_t PhysicalMemoryBytes();

struct DisplayAdapter {
  std::string description;  // driver name and [vendor:device]
  bool primary = false;     // the firmware's boot display (boot_vga)
};

// The DRM cards under drmClassRoot ("/sys/class/drm" in the product), in
// card order, without connector entries and without repeated descriptions.
std::vector<DisplayAdapter> DisplayAdapters(const std::string& drmClassRoot = "/sys/class/drm");

}  // namespace platform
