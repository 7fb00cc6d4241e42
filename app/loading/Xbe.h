#pragma once
// The title's executable, default.xbe, parsed once per process. Only the fields
// listed here are read; the whole file stays in `bytes` for the section loader
// and the audio effects loader. Every read is bounded by the file size: an XBE
// is untrusted input, so a table or pointer that leaves the file is an error,
// never an out-of-range read.
#include <cstdint>
#include <string>
#include <vector>

namespace app {

// The XBE format's published key pairs for the entry point and the kernel
// import thunk address.
inline constexpr uint32_t XbeEntryKeyRetail = 0xA8FC57ABu;
inline constexpr uint32_t XbeThunkKeyRetail = 0x5B6D40B6u;
inline constexpr uint32_t XbeEntryKeyDebug = 0x94859D4Bu;
inline constexpr uint32_t XbeThunkKeyDebug = 0xEFB1F152u;

// The guest's user range; an image must lie inside it.
inline constexpr uint32_t XbeUserLow = 0x00010000u;
inline constexpr uint32_t XbeUserHigh = 0x7FFE0000u;

struct XbeSection {
  std::string name;  // empty when the name address lies outside the headers
  uint32_t flags = 0;  // bit 0x2: preload
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawAddress = 0;
  uint32_t rawSize = 0;
};

struct XbeLibraryVersion {
  std::string name;  // at most 8 characters
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t build = 0;
  uint16_t flags = 0;
};

struct XbeImage {
  std::vector<uint8_t> bytes;  // the whole file
  uint32_t baseAddress = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t sizeOfImage = 0;
  uint32_t entryPoint = 0;            // decoded
  uint32_t kernelThunkAddress = 0;    // decoded
  uint32_t tlsAddress = 0;
  uint32_t stackCommit = 0;
  uint32_t heapReserve = 0;
  uint32_t heapCommit = 0;
  uint32_t certificateAddress = 0;
  uint32_t titleId = 0;
  uint32_t initFlags = 0;
  uint8_t secondKeyPair = 0;  // 1 when the debug pair decoded the addresses
  std::vector<XbeSection> sections;
  std::vector<XbeLibraryVersion> libraries;
  // The TLS directory, zero when absent or not locatable.
  uint32_t tlsRawStart = 0;
  uint32_t tlsRawEnd = 0;
  uint32_t tlsIndexAddress = 0;
  uint32_t tlsCallbacksAddress = 0;
  uint32_t tlsZeroFill = 0;
  uint32_t tlsCharacteristics = 0;
};

// Takes ownership of bytes (the moved-from vector is left empty) and fills image;
// false with a readable error text: "not an XBE", "entry point key not
// recognised", or a text naming the table that lies outside the file.
bool ParseXbe(XbeImage& image, std::vector<uint8_t>&& bytes, std::string& error);

// The image published by boot after a successful parse; null before.
const XbeImage* PublishedXbe();
void PublishXbe(const XbeImage* image);

}  // namespace app
