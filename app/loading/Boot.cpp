/*
 * Turns the bytes of an executable into a running guest thread. BootTitle parses the file, keeps
 * the image, and compares it with the binding made during preparation before it commits any image
 * memory. The headers and preloaded sections are then copied in, the dispatch table is built and
 * the kernel imports are patched in guest memory. CheckSections must pass before LayOutImage,
 * which copies without testing ranges again. Each failure returns false, and the thread starts
 * last because guest code may use all of this at once.
 */
#include "app/loading/Boot.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/loading/LaunchData.h"
#include "app/loading/Relaunch.h"
#include "app/loading/Xbe.h"
#include "app/services/Log.h"
#include "app/services/TitleProfile.h"
#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "kernel/KernelData.h"
#include "kernel/SectionSource.h"
#include "kernel/Thread.h"
#include "kernel/VirtualMemory.h"
#include "kernel/fs/DeviceMap.h"

namespace app {
namespace {

constexpr uint32_t kPreloadFlag = 0x2;
constexpr uint32_t kSectionHeaderSize = 56;
constexpr uint32_t kSectionReferenceCountOffset = 24;

bool Fail(const std::string& imageName, const std::string& why) {
  LogPrint(3, "boot: %s: %s", imageName.c_str(), why.c_str());
  return false;
}

// The image stays published for the life of the process.
const XbeImage* KeepImage(XbeImage&& image) {
  // A second call would free the earlier image, so pointers to it must not be used after that.
  static std::unique_ptr<XbeImage> kept;
  kept = std::make_unique<XbeImage>(std::move(image));
  PublishXbe(kept.get());
  return kept.get();
}

// Every preloaded section's raw range must lie in the file and its virtual
// range in the image, so the copies touch nothing outside either.
std::string CheckSections(const XbeImage& image) {
  // The sum is done in 64 bits so it cannot wrap: base 0xFFFF0000 plus size 0x20000 gives
  // 0x100010000, not 0x10000.
  const uint64_t imageEnd = uint64_t(image.baseAddress) + image.sizeOfImage;
  for (const XbeSection& s : image.sections) {
    if (!(s.flags & kPreloadFlag)) continue;
    // With a virtual size of 0x3000 and a raw size of 0x2000, the file must hold 0x2000 bytes,
    // while the full 0x3000 must fit in the image.
    const uint64_t copy = std::min(s.virtualSize, s.rawSize);
    if (uint64_t(s.rawAddress) + copy > image.bytes.size())
      return "section " + s.name + " lies outside the file";
    if (s.virtualAddress < image.baseAddress || uint64_t(s.virtualAddress) + s.virtualSize > imageEnd)
      return "section " + s.name + " lies outside the image";
  }
  // TlsSizeOf subtracts the start from the end, and a reversed pair would wrap to a huge size.
  if (image.tlsAddress && image.tlsRawEnd < image.tlsRawStart) return "TLS template ends before it starts";
  return {};
}

void LayOutImage(const XbeImage& image) {
  const uint32_t headers = uint32_t(std::min<uint64_t>(image.bytes.size(), image.sizeOfHeaders));
  kernel::WriteGuest(image.baseAddress, image.bytes.data(), headers);
  uint32_t sectionHeaders = 0;
  // The four bytes at 0x120 give the guest address of the section header table; 0x124 is the
  // smallest file size that contains them all.
  if (image.bytes.size() >= 0x124) std::memcpy(&sectionHeaders, image.bytes.data() + 0x120, 4);
  for (size_t i = 0; i < image.sections.size(); ++i) {
    const XbeSection& s = image.sections[i];
    if (!(s.flags & kPreloadFlag)) continue;
    kernel::WriteGuest(s.virtualAddress, image.bytes.data() + s.rawAddress, std::min(s.virtualSize, s.rawSize));
    // Gives the loaded section a reference count of 1. The index also counts skipped sections, so
    // section 2 has its count at 56 * 2 + 24 = 136 bytes into the table.
    kernel::WriteU32(sectionHeaders + kSectionHeaderSize * uint32_t(i) + kSectionReferenceCountOffset, 1);
  }
}

// Replaces each thunk-table entry by its data address or its thunk address.
// The walk stays inside the image; an ordinal beyond the export table gets the
// thunk of ordinal 0, which traps when called, and counts as missing.
void BindKernelImports(const XbeImage& image) {
  const uint64_t imageEnd = uint64_t(image.baseAddress) + image.sizeOfImage;
  uint32_t missing = 0;
  // The 64-bit cursor can step past the top of the 32-bit guest space without wrapping; a zero
  // entry ends the table sooner.
  for (uint64_t entry = image.kernelThunkAddress; entry + 4 <= imageEnd; entry += 4) {
    const uint32_t value = kernel::ReadU32(uint32_t(entry));
    if (value == 0) break;
    // The top bit is not part of the ordinal: 0x80000010 means ordinal 16.
    const uint32_t ordinal = value & 0x7FFFFFFFu;
    uint32_t bound = guest::KernelThunkAddress(0);
    if (ordinal < guest::kKernelExportCount) {
      const uint32_t data = guest::KernelExportRow(ordinal).dataAddress;
      bound = data ? data : guest::KernelThunkAddress(ordinal);
    }
    // An export without an implementation is only logged and counted; it keeps its own binding and
    // the boot goes on.
    if (ordinal >= guest::kKernelExportCount || !guest::IsKernelExportImplemented(ordinal)) {
      LogPrint(2, "boot: kernel import %u (%s) has no implementation", ordinal,
               ordinal < guest::kKernelExportCount ? guest::KernelExportName(ordinal) : "?");
      ++missing;
    }
    kernel::WriteU32(uint32_t(entry), bound);
  }
  LogPrint(1, "boot: kernel imports resolved, %u missing", missing);
}

}  // namespace

uint32_t TlsSizeOf(const XbeImage& image) {
  if (image.tlsAddress == 0) return 0;
  // Rounds up to a multiple of 16 and then sets bit 2: a 0x10-byte template with 5 bytes of zero
  // fill gives 0x15, rounded to 0x20, returned as 0x24.
  const uint64_t bytes = uint64_t(image.tlsRawEnd) - image.tlsRawStart + image.tlsZeroFill + 15;
  return uint32_t(bytes & ~uint64_t(15)) | 4;
}

// A smaller commit is raised to 64 KB, so 0x4000 becomes 0x10000.
uint32_t FirstThreadStackSize(const XbeImage& image) { return std::max<uint32_t>(0x10000, image.stackCommit); }

bool BootTitle(std::vector<uint8_t> xbe, std::string imageName, std::string gameLocation,
               std::string hardDiskFolder) {
  if (!kernel::ReserveGuestSpace()) return false;
  XbeImage parsed;
  std::string error;
  if (!ParseXbe(parsed, std::move(xbe), error)) return Fail(imageName, error);
  const XbeImage& image = *KeepImage(std::move(parsed));
  // The kernel side gets its own shared copy of the file bytes, independent of the kept image.
  kernel::SetXbeFileBytes(std::make_shared<const std::vector<uint8_t>>(image.bytes));

  const GuestBinding& binding = guest::KeptBinding();
  // The functions come from the binding and not from this file, so another executable's data would
  // not match the code.
  if (image.entryPoint != binding.entry) {
    LogPrint(3, "boot: %s entry %08X does not match the recompiled entry %08X, wrong executable", imageName.c_str(),
             image.entryPoint, binding.entry);
    return false;
  }
  LogPrint(1, "boot: title %08X, entry %08X, %zu sections", image.titleId, image.entryPoint, image.sections.size());
  for (const XbeLibraryVersion& l : image.libraries)
    LogPrint(1, "boot: library %-8s %u.%u.%u", l.name.c_str(), l.major, l.minor, l.build);
  if (std::string why = CheckSections(image); !why.empty()) return Fail(imageName, why);
  if (FirstThreadStackSize(image) > kMaxFirstThreadStack) return Fail(imageName, "stack commit too large");

  if (!kernel::ReserveImageRegion(image.baseAddress, image.sizeOfImage))
    return Fail(imageName, "the image range cannot be committed");
  LayOutImage(image);
  // The hook sees the image in guest memory before its imports are bound and before guest code
  // runs.
  if (Profile().after_image_load) Profile().after_image_load();

  kernel::InitKernelData();
  if (!guest::InitDispatch(binding.functions, binding.resumes,
                           binding.low, binding.high))
    return Fail(imageName, "the dispatch table cannot be built");
  BindKernelImports(image);
  kernel::MountDrives(gameLocation, hardDiskFolder);
  SetLaunchDataPath(hardDiskFolder + "/launch.bin");
  TakeOverLaunchData();
  InstallLaunchHandler();

  kernel::ThreadPtr thread = kernel::CreateGuestThread(FirstThreadStackSize(image), TlsSizeOf(image), 0,
                                                       image.entryPoint, 0, false);
  if (!thread) return Fail(imageName, "the first thread cannot be created");
  // Guest code may run from this call on, so further setup belongs above it.
  if (!kernel::StartThread(thread)) return Fail(imageName, "the first thread cannot be started");
  return true;
}

}  // namespace app
