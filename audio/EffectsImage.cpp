// DSP effects images. Nothing of an image is executed: its header gives the
// number of effects and each effect's four segment sizes, and the title gets
// zero-filled, writable guest memory of those sizes.
#include "audio/DeviceHooks.h"

#include <algorithm>
#include <cstring>

#include "app/services/Log.h"
#include "audio/HookSupport.h"
#include "audio/XbeSections.h"
#include "kernel/GuestString.h"
#include "kernel/fs/DeviceMap.h"

namespace dsound {
namespace {

constexpr uint32_t kMaxEffects = 64;
constexpr uint32_t kMinSegmentBytes = 64;
constexpr size_t kMaxImageName = 4096;

// The u32 at offset when the image holds it whole, else 0. Offsets are 64-bit:
// the title's words cannot wrap them.
uint32_t WordAt(const std::vector<uint8_t>& image, uint64_t offset) {
  if (offset > image.size() || image.size() - offset < 4) return 0;
  uint32_t v;
  std::memcpy(&v, image.data() + offset, 4);
  return v;
}

}  // namespace

uint32_t ParseEffectsImage(const std::vector<uint8_t>& image, const std::string& name) {
  const uint64_t size = image.size();
  const uint64_t h = 4 * (uint64_t(WordAt(image, 2052)) + WordAt(image, 2060));
  const uint32_t count = size < h + 2076 ? 0 : std::min(WordAt(image, h + 2072), kMaxEffects);
  app::LogPrint(1, "dsound: effects image %s, %u effects", name.c_str(), count);
  const uint32_t descriptor = kernel::AllocateSystemMemory(8 + 32 * std::max(count, 1u), 16);
  if (descriptor == 0) {
    app::LogPrint(3, "dsound: no guest memory for the descriptor of effects image %s", name.c_str());
    return 0;
  }
  kernel::WriteU32(descriptor, count);
  kernel::WriteU32(descriptor + 4, WordAt(image, h + 2076));
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t k = 0; k < 4; ++k) {
      const uint32_t segmentBytes = WordAt(image, h + 2084 + 32 * uint64_t(i) + 8 * k);
      // A segment the pool cannot supply stays 0, and nothing is written there.
      const uint32_t block = kernel::AllocateSystemMemory(std::max(segmentBytes, kMinSegmentBytes), 16);
      kernel::WriteU32(descriptor + 8 + 32 * i + 8 * k, block);
      kernel::WriteU32(descriptor + 12 + 32 * i + 8 * k, segmentBytes);
    }
  }
  return descriptor;
}

void XAudioDownloadEffectsImage(X86Context& ctx, uint8_t*) {
  const std::string name = kernel::ReadGuestCString(Arg(ctx, 0), kMaxImageName);
  const uint32_t flags = Arg(ctx, 2), outAddress = Arg(ctx, 3);
  std::vector<uint8_t> image;
  if (flags & 1) {
    // The image is in the title's own sections, already loaded.
    for (const XbeSectionInfo& s : BootedXbeSections()) {
      if (s.name != name) continue;
      const uint8_t* bytes = kernel::GuestSpan(s.virtualAddress, s.virtualSize);
      if (bytes) image.insert(image.end(), bytes, bytes + s.virtualSize);
    }
  } else if (!kernel::ReadGuestFile(name, image)) {
    image.clear();
  }
  const uint32_t descriptor = ParseEffectsImage(image, name);
  if (outAddress) kernel::WriteU32(outAddress, descriptor);
  Return(ctx, kOk, 4);
}

void IDirectSound_DownloadEffectsImage(X86Context& ctx, uint8_t*) {
  const uint32_t address = Arg(ctx, 1), size = Arg(ctx, 2), outAddress = Arg(ctx, 4);
  std::vector<uint8_t> image;
  // The copy is bounded by guest memory: a range that is not readable is
  // taken as no image rather than a host allocation of the title's size.
  if (const uint8_t* bytes = kernel::GuestSpan(address, size)) image.assign(bytes, bytes + size);
  const uint32_t descriptor = ParseEffectsImage(image, "from memory");
  if (outAddress) kernel::WriteU32(outAddress, descriptor);
  Return(ctx, kOk, 5);
}

}  // namespace dsound
