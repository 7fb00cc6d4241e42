/*
 * Turns the raw bytes of an XBE into an XbeImage and holds the pointer through which the rest of
 * the process reaches it. ParseXbe takes over the bytes, reads the fixed header, checks the image
 * range, decodes the two keyed addresses, then walks the section, library and TLS tables through a
 * bounds-checking Reader. Guest addresses become file offsets by subtracting the base, except for
 * a TLS directory found through a section. The first bad table ends the parse with an error text,
 * leaving the image partly filled.
 */
#include "app/loading/Xbe.h"

#include <atomic>
#include <cstring>

namespace app {
namespace {

// Not owned: only the pointer is kept, so the image must outlive its readers.
std::atomic<const XbeImage*> g_published{nullptr};

// Bounded little-endian reads over the file; false when [offset, offset + n)
// does not lie inside it. Offsets are 64-bit so no sum can wrap.
struct Reader {
  const std::vector<uint8_t>& b;
  // The offset is tested first so the subtraction cannot go below zero. With 100 bytes, offset 98
  // and n 4 fail because 4 > 2.
  bool Has(uint64_t offset, uint64_t n) const { return offset <= b.size() && n <= b.size() - offset; }
  // Does no check itself; callers establish the range first. memcpy allows unaligned offsets.
  uint32_t U32(uint64_t o) const {
    uint32_t v;
    std::memcpy(&v, b.data() + o, 4);
    return v;
  }
  uint16_t U16(uint64_t o) const {
    uint16_t v;
    std::memcpy(&v, b.data() + o, 2);
    return v;
  }
};

// The end is exclusive and summed in 64 bits, so a range reaching past 4 GiB does not wrap to a
// low address.
bool InImage(uint32_t address, uint32_t base, uint32_t size) {
  return address >= base && uint64_t(address) < uint64_t(base) + size;
}

}  // namespace

bool ParseXbe(XbeImage& image, std::vector<uint8_t>&& bytes, std::string& error) {
  // Clears whatever an earlier parse left, since tables are appended and absent fields are never
  // written.
  image = XbeImage{};
  image.bytes = std::move(bytes);
  bytes.clear();
  const Reader r{image.bytes};
  // The size test must come first. It also covers every fixed header read below, the last of which
  // ends at 0x168 (360).
  if (image.bytes.size() < 384 || r.U32(0) != 0x48454258u) {
    error = "not an XBE";
    return false;
  }
  image.baseAddress = r.U32(0x104);
  image.sizeOfHeaders = r.U32(0x108);
  image.sizeOfImage = r.U32(0x10C);
  image.certificateAddress = r.U32(0x118);
  const uint32_t sectionCount = r.U32(0x11C);
  const uint32_t sectionHeaders = r.U32(0x120);
  image.initFlags = r.U32(0x124);
  const uint32_t encodedEntry = r.U32(0x128);
  image.tlsAddress = r.U32(0x12C);
  image.stackCommit = r.U32(0x130);
  image.heapReserve = r.U32(0x134);
  image.heapCommit = r.U32(0x138);
  const uint32_t encodedThunk = r.U32(0x158);
  const uint32_t libraryCount = r.U32(0x160);
  const uint32_t libraryAddress = r.U32(0x164);

  const uint32_t base = image.baseAddress;
  // The image must sit in user memory without wrapping; every guest address
  // below is converted to a file offset relative to it.
  if (base < XbeUserLow || uint64_t(base) + image.sizeOfImage > XbeUserHigh || image.sizeOfImage == 0 ||
      image.sizeOfHeaders > image.sizeOfImage) {
    error = "image range outside user memory";
    return false;
  }

  uint32_t entry = encodedEntry ^ XbeEntryKeyRetail;
  uint32_t thunk = encodedThunk ^ XbeThunkKeyRetail;
  // Both addresses must fit under the same pair; a mix is never accepted. With base 0x10000 and
  // size 0x200000, an encoded entry of 0xA8FD77AB gives 0x12000 with the retail key, which is
  // inside.
  if (!InImage(entry, base, image.sizeOfImage) || !InImage(thunk, base, image.sizeOfImage)) {
    entry = encodedEntry ^ XbeEntryKeyDebug;
    thunk = encodedThunk ^ XbeThunkKeyDebug;
    if (!InImage(entry, base, image.sizeOfImage) || !InImage(thunk, base, image.sizeOfImage)) {
      error = "entry point key not recognised";
      return false;
    }
    image.secondKeyPair = 1;
  }
  image.entryPoint = entry;
  image.kernelThunkAddress = thunk;

  // The declared header size may exceed the file, so the name search stops at whichever ends
  // first.
  const uint64_t headersEnd = std::min<uint64_t>(image.sizeOfHeaders, image.bytes.size());
  if (sectionCount > 0) {
    // Checking the whole table here lets the loop read its 56-byte entries unchecked, and bounds
    // the reserve by the file size.
    if (sectionHeaders < base || !r.Has(uint64_t(sectionHeaders) - base, uint64_t(sectionCount) * 56)) {
      error = "section headers lie outside the file";
      return false;
    }
    image.sections.reserve(sectionCount);
    for (uint32_t i = 0; i < sectionCount; ++i) {
      const uint64_t o = uint64_t(sectionHeaders) - base + uint64_t(i) * 56;
      XbeSection s;
      s.flags = r.U32(o);
      s.virtualAddress = r.U32(o + 4);
      s.virtualSize = r.U32(o + 8);
      s.rawAddress = r.U32(o + 12);
      s.rawSize = r.U32(o + 16);
      const uint32_t nameAddress = r.U32(o + 20);
      // A name address outside the headers is no error; the name just stays empty.
      if (nameAddress >= base && uint64_t(nameAddress) - base < headersEnd) {
        const uint64_t start = uint64_t(nameAddress) - base;
        // The assign below reads up to a terminator, so one must exist within the headers.
        const void* nul = std::memchr(image.bytes.data() + start, 0, headersEnd - start);
        if (!nul) {
          error = "section name runs past the headers";
          return false;
        }
        s.name.assign(reinterpret_cast<const char*>(image.bytes.data() + start));
      }
      if (!r.Has(s.rawAddress, s.rawSize)) {
        error = "section raw data lies outside the file";
        return false;
      }
      image.sections.push_back(std::move(s));
    }
  }

  // A zero count or address means no library table, which is accepted.
  if (libraryCount != 0 && libraryAddress != 0) {
    if (libraryAddress < base || !r.Has(uint64_t(libraryAddress) - base, uint64_t(libraryCount) * 16)) {
      error = "library versions lie outside the file";
      return false;
    }
    image.libraries.reserve(libraryCount);
    for (uint32_t i = 0; i < libraryCount; ++i) {
      const uint64_t o = uint64_t(libraryAddress) - base + uint64_t(i) * 16;
      XbeLibraryVersion v;
      const char* name = reinterpret_cast<const char*>(image.bytes.data() + o);
      // An 8-character name fills its field with no terminator, hence the bounded length.
      v.name.assign(name, strnlen(name, 8));
      v.major = r.U16(o + 8);
      v.minor = r.U16(o + 10);
      v.build = r.U16(o + 12);
      v.flags = r.U16(o + 14);
      image.libraries.push_back(std::move(v));
    }
  }

  // Optional: if the certificate cannot be reached, titleId stays 0 and parsing goes on.
  if (image.certificateAddress >= base && r.Has(uint64_t(image.certificateAddress) - base + 8, 4))
    image.titleId = r.U32(uint64_t(image.certificateAddress) - base + 8);

  if (image.tlsAddress != 0) {
    bool found = false;
    uint64_t offset = 0;
    // Within the headers, file offset and image offset are the same; elsewhere the section's raw
    // position has to be applied.
    if (image.tlsAddress >= base && uint64_t(image.tlsAddress) - base < image.sizeOfHeaders) {
      offset = uint64_t(image.tlsAddress) - base;
      found = true;
    } else {
      for (const XbeSection& s : image.sections) {
        // Compared with rawSize, not virtualSize, because only raw bytes exist in the file. A
        // section at 0x20000 with raw data at 0x5000 puts a directory at 0x20040 at offset 0x5040.
        if (image.tlsAddress >= s.virtualAddress && uint64_t(image.tlsAddress) < uint64_t(s.virtualAddress) + s.rawSize) {
          offset = uint64_t(image.tlsAddress) - s.virtualAddress + s.rawAddress;
          found = true;
          break;
        }
      }
    }
    // An address that matches no section is not a failure; the directory fields stay zero.
    if (found) {
      // Six words are read. The match above tested only the directory's first byte, so its full
      // length is checked here.
      if (!r.Has(offset, 24)) {
        error = "TLS directory lies outside the file";
        return false;
      }
      image.tlsRawStart = r.U32(offset);
      image.tlsRawEnd = r.U32(offset + 4);
      image.tlsIndexAddress = r.U32(offset + 8);
      image.tlsCallbacksAddress = r.U32(offset + 12);
      image.tlsZeroFill = r.U32(offset + 16);
      image.tlsCharacteristics = r.U32(offset + 20);
    }
  }
  return true;
}

const XbeImage* PublishedXbe() { return g_published.load(std::memory_order_acquire); }
// Release pairs with the acquire above: a thread that sees the pointer also sees the image filled
// before publication.
void PublishXbe(const XbeImage* image) { g_published.store(image, std::memory_order_release); }

}  // namespace app
