#pragma once
// The section table of the title's default.xbe, read from the file bytes boot
// hands to the kernel. The file is untrusted: every offset is 64-bit and
// checked against the file, and a table or name outside it ends the list.
#include <cstdint>
#include <string>
#include <vector>

namespace dsound {

struct XbeSectionInfo {
  std::string name;  // empty when its name lies outside the headers
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawAddress = 0;
  uint32_t rawSize = 0;
};

// Sections in file order; empty for a file that is not an XBE.
std::vector<XbeSectionInfo> ReadXbeSections(const std::vector<uint8_t>& file);

// The sections of the booted title; empty before boot.
std::vector<XbeSectionInfo> BootedXbeSections();

}  // namespace dsound
