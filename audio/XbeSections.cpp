/*
 * Lists an XBE's sections by walking the table its header points to. The header stores memory
 * addresses, so the base address is subtracted to get file offsets. Has must approve a range
 * before U32 reads it.
 */
#include "audio/XbeSections.h"

#include <algorithm>
#include <cstring>

#include "kernel/SectionSource.h"

namespace dsound {
namespace {

constexpr uint32_t kXbeMagic = 0x48454258;  // "XBEH"
constexpr uint64_t kSectionHeaderBytes = 56;

bool Has(const std::vector<uint8_t>& b, uint64_t offset, uint64_t n) {
  // Compares n with the room left, because offset + n could wrap.
  return offset <= b.size() && n <= b.size() - offset;
}

uint32_t U32(const std::vector<uint8_t>& b, uint64_t offset) {
  uint32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

}  // namespace

std::vector<XbeSectionInfo> ReadXbeSections(const std::vector<uint8_t>& file) {
  std::vector<XbeSectionInfo> sections;
  // 0x124 bytes reach the end of the last header field read, at 0x120.
  if (!Has(file, 0, 0x124) || U32(file, 0) != kXbeMagic) return sections;
  const uint32_t base = U32(file, 0x104);
  const uint64_t headersEnd = std::min<uint64_t>(U32(file, 0x108), file.size());
  const uint32_t count = U32(file, 0x11C);
  const uint32_t table = U32(file, 0x120);
  if (table < base) return sections;
  for (uint32_t i = 0; i < count; ++i) {
    // With base 0x10000 and table 0x10178, section 2 is at 0x178 + 112 = 0x1E8.
    const uint64_t o = uint64_t(table) - base + uint64_t(i) * kSectionHeaderBytes;
    if (!Has(file, o, kSectionHeaderBytes)) break;
    XbeSectionInfo s;
    s.virtualAddress = U32(file, o + 4);
    s.virtualSize = U32(file, o + 8);
    s.rawAddress = U32(file, o + 12);
    s.rawSize = U32(file, o + 16);
    const uint32_t nameAddress = U32(file, o + 20);
    if (nameAddress >= base && uint64_t(nameAddress) - base < headersEnd) {
      const uint64_t start = uint64_t(nameAddress) - base;
      // Without a terminator inside the headers the name stays empty, so assign cannot run past
      // them.
      const void* nul = std::memchr(file.data() + start, 0, headersEnd - start);
      if (nul) s.name.assign(reinterpret_cast<const char*>(file.data() + start));
    }
    sections.push_back(std::move(s));
  }
  return sections;
}

std::vector<XbeSectionInfo> BootedXbeSections() {
  auto bytes = kernel::XbeFileBytes();
  return bytes ? ReadXbeSections(*bytes) : std::vector<XbeSectionInfo>{};
}

}  // namespace dsound
