/*
 * Builds XBE images in memory for tests and describes the synthetic title they share. BuildXbe
 * starts from a zeroed header block, puts names and library records inside it, appends the section
 * data behind it, and last fills the header fields that depend on sizes and addresses found on the
 * way. TestTitleSpec returns a plain description, so a test can alter it before building; its
 * import table is filled from TestTitleImports.
 */
#include "tests/kit/XbeBuilder.h"

#include <algorithm>
#include <cstring>

namespace kit {

// Grows the buffer with zeros when the write would pass its end.
void Put32(std::vector<uint8_t>& b, size_t offset, uint32_t v) {
  if (b.size() < offset + 4) b.resize(offset + 4);
  std::memcpy(b.data() + offset, &v, 4);
}

// Does not check the range: offset + 4 must lie within the buffer.
uint32_t Get32(const std::vector<uint8_t>& b, size_t offset) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

namespace {
// Unlike Put32 this never grows the buffer, so the two bytes must already exist.
void Put16(std::vector<uint8_t>& b, size_t offset, uint16_t v) { std::memcpy(b.data() + offset, &v, 2); }
}  // namespace

std::vector<uint8_t> BuildXbe(const XbeSpec& spec) {
  std::vector<uint8_t> b(spec.headerSize, 0);
  std::memcpy(b.data(), "XBEH", 4);
  const uint32_t base = spec.base;
  // Names and library versions follow the section headers inside the headers.
  uint32_t cursor = XbeSectionHeadersOffset + uint32_t(spec.sections.size()) * 56;
  std::vector<uint32_t> nameAddresses;
  for (const auto& s : spec.sections) {
    // Section headers hold name addresses, not file offsets, so each position is kept with the
    // base added.
    nameAddresses.push_back(base + cursor);
    std::memcpy(b.data() + cursor, s.name.c_str(), s.name.size() + 1);
    cursor += uint32_t(s.name.size() + 1);
  }
  cursor = (cursor + 15) & ~15u;
  const uint32_t libraryOffset = cursor;
  for (const auto& l : spec.libraries) {
    // The name field is 8 bytes: a longer name is cut, and one of exactly 8 has no terminator.
    std::memcpy(b.data() + cursor, l.name.data(), std::min<size_t>(8, l.name.size()));
    Put16(b, cursor + 8, l.major);
    Put16(b, cursor + 10, l.minor);
    Put16(b, cursor + 12, l.build);
    Put16(b, cursor + 14, l.flags);
    cursor += 16;
  }
  uint32_t end = 0;
  for (size_t i = 0; i < spec.sections.size(); ++i) {
    const auto& s = spec.sections[i];
    // Rounds up to the next 256 bytes: a 0x1000 header block and 0x400 bytes of .text put .data at
    // 0x1400.
    const uint32_t raw = (uint32_t(b.size()) + 255) & ~255u;
    b.resize(raw, 0);
    b.insert(b.end(), s.raw.begin(), s.raw.end());
    const uint32_t h = XbeSectionHeadersOffset + uint32_t(i) * 56;
    Put32(b, h, s.flags);
    Put32(b, h + 4, s.virtualAddress);
    Put32(b, h + 8, s.virtualSize);
    Put32(b, h + 12, raw);
    Put32(b, h + 16, uint32_t(s.raw.size()));
    Put32(b, h + 20, nameAddresses[i]);
    end = std::max(end, s.virtualAddress + s.virtualSize - base);
  }
  // A given size is used unchecked, so a test can make an image too small for its sections.
  const uint32_t imageSize = spec.imageSize ? spec.imageSize : std::max<uint32_t>((end + 0xFFF) & ~0xFFFu, spec.headerSize);
  const uint32_t entryKey = spec.debugKeys ? 0x94859D4Bu : 0xA8FC57ABu;
  const uint32_t thunkKey = spec.debugKeys ? 0xEFB1F152u : 0x5B6D40B6u;
  Put32(b, 0x104, base);
  Put32(b, 0x108, spec.headerSize);
  Put32(b, 0x10C, imageSize);
  Put32(b, 0x110, spec.headerSize);
  Put32(b, 0x118, base + XbeCertificateOffset);
  Put32(b, 0x11C, uint32_t(spec.sections.size()));
  Put32(b, 0x120, base + XbeSectionHeadersOffset);
  Put32(b, 0x124, spec.initFlags);
  Put32(b, 0x128, spec.entry ^ entryKey);
  Put32(b, 0x12C, spec.tlsAddress);
  Put32(b, 0x130, spec.stackCommit);
  Put32(b, 0x134, spec.heapReserve);
  Put32(b, 0x138, spec.heapCommit);
  Put32(b, 0x158, spec.thunk ^ thunkKey);
  Put32(b, 0x160, uint32_t(spec.libraries.size()));
  Put32(b, 0x164, spec.libraries.empty() ? 0 : base + libraryOffset);
  Put32(b, XbeCertificateOffset, 0x1D0);
  Put32(b, XbeCertificateOffset + 8, spec.titleId);
  return b;
}

const std::vector<uint32_t>& TestTitleImports() {
  static const std::vector<uint32_t> imports = {190, 202, 219, 236, 187, 207, 210, 211,
                                                218, 67,  49,  327, 156, 164, 7,   8, 1,
                                                255, 193, 222, 189, 225, 234, 113, 150,
                                                107, 97,  206, 224, 258, 99,  165, 360};
  return imports;
}

XbeSpec TestTitleSpec() {
  XbeSpec spec;
  spec.entry = 0x11000;
  spec.thunk = 0x12000;
  spec.titleId = 0x4B530001;
  spec.stackCommit = 0x8000;
  spec.tlsAddress = 0x12100;
  // The image reaches over the Direct3D library's fixed data (device record,
  // state arrays, push-buffer words), which boot commits zeroed.
  spec.imageSize = 0x29E000;
  XbeSectionSpec text{".text", 0x2 | 0x4, 0x11000, 0x1000, {}};
  // The code bytes are never executed on the host; they make the section real.
  text.raw.assign(0x400, 0xCC);
  for (uint32_t i = 0; i < 0x40; ++i) text.raw[i * 16] = 0xC3;
  XbeSectionSpec data{".data", 0x2 | 0x1, 0x12000, 0x2000, std::vector<uint8_t>(0x800, 0)};
  uint32_t o = 0;
  for (uint32_t ordinal : TestTitleImports()) Put32(data.raw, o, 0x80000000u | ordinal), o += 4;
  // Zero ends the table. With 33 imports it lands at offset 0x84; more than 63 would run into the
  // TLS directory at 0x100.
  Put32(data.raw, o, 0);
  // TLS directory: template [0x12200, 0x12230), index at 0x12180, zero fill 0x10.
  Put32(data.raw, 0x100, 0x12200);
  Put32(data.raw, 0x104, 0x12230);
  Put32(data.raw, 0x108, 0x12180);
  Put32(data.raw, 0x10C, 0);
  Put32(data.raw, 0x110, 0x10);
  Put32(data.raw, 0x114, 0);
  for (uint32_t i = 0; i < 0x30; ++i) data.raw[0x200 + i] = uint8_t(0xA0 + i);
  XbeSectionSpec extra{"XTEST", 0x0, 0x14000, 0x1000, std::vector<uint8_t>(0x200)};
  for (uint32_t i = 0; i < 0x200; ++i) extra.raw[i] = uint8_t(i * 7 + 3);
  spec.sections = {text, data, extra};
  spec.libraries = {{"XAPILIB1", 1, 0, 5849, 0x4001}, {"D3D8", 1, 0, 5849, 0x4002}};
  return spec;
}

}  // namespace kit
