#pragma once
// Deterministic XBE files for tests: the same description always gives the same
// bytes. Headers are laid out at fixed offsets (certificate 0x180, section
// headers 0x200, then names and library versions); section raw data follows the
// headers, each section 256-aligned in the file.
#include <cstdint>
#include <string>
#include <vector>

namespace kit {

struct XbeSectionSpec {
  std::string name;
  uint32_t flags = 0x2;  // preload
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  std::vector<uint8_t> raw;
};

struct XbeLibrarySpec {
  std::string name;
  uint16_t major = 1, minor = 0, build = 0, flags = 0;
};

struct XbeSpec {
  uint32_t base = 0x10000;
  uint32_t headerSize = 0x1000;
  uint32_t imageSize = 0;  // 0: end of the last section, rounded to 4 KB
  uint32_t entry = 0;
  uint32_t thunk = 0;
  bool debugKeys = false;
  uint32_t titleId = 0;
  uint32_t initFlags = 0;
  uint32_t stackCommit = 0x10000;
  uint32_t heapReserve = 0x100000;
  uint32_t heapCommit = 0x1000;
  uint32_t tlsAddress = 0;
  std::vector<XbeSectionSpec> sections;
  std::vector<XbeLibrarySpec> libraries;
};

// Offsets of the builder's fixed header layout, for tests that corrupt them.
inline constexpr uint32_t XbeCertificateOffset = 0x180;
inline constexpr uint32_t XbeSectionHeadersOffset = 0x200;

std::vector<uint8_t> BuildXbe(const XbeSpec& spec);

void Put32(std::vector<uint8_t>& b, size_t offset, uint32_t v);
uint32_t Get32(const std::vector<uint8_t>& b, size_t offset);

// The synthetic test title: base 0x10000, image size 0x29E000; .text at 0x11000 (preload, entry
// 0x11000); .data at 0x12000 (preload, raw 0x800 < virtual 0x2000) holding the
// kernel import table at 0x12000 and a TLS directory at 0x12100 with a
// 0x30-byte template at 0x12200 and 0x10 of zero fill; XTEST at 0x14000, not
// preloaded, 0x200 known bytes; two library versions ("XAPILIB1", exactly 8
// characters, and "D3D8").
XbeSpec TestTitleSpec();
// Kernel ordinals the test title imports, in thunk-table order.
const std::vector<uint32_t>& TestTitleImports();

}  // namespace kit
