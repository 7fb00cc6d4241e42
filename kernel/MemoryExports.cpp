// Kernel exports over guest memory: user virtual memory, contiguous memory,
// pool, kernel stacks, statistics and on-demand XBE sections.
#include <algorithm>
#include <mutex>
#include <string>

#include "app/services/Log.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/SectionSource.h"
#include "kernel/VirtualMemory.h"

namespace kernel {
namespace {

constexpr uint32_t kStatusAccessViolation = 0xC0000005;
constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
constexpr uint32_t kStatusNoMemory = 0xC0000017;

// Guards only the pointer. The bytes are const, so a reader copies the shared_ptr under the lock
// and then uses the buffer without it.
std::mutex g_xbeMutex;
std::shared_ptr<const std::vector<uint8_t>> g_xbeBytes;

// A NUL-terminated guest string of at most maxBytes, stopping at bad memory.
std::string ReadBoundedString(uint32_t address, uint32_t maxBytes) {
  // Bad memory is not reported: the text read so far is returned, which may be empty.
  std::string text;
  for (uint32_t i = 0; i < maxBytes; ++i) {
    uint8_t c;
    if (!TryRead(address + i, c) || c == 0) break;
    text.push_back(char(c));
  }
  return text;
}

}  // namespace

void SetXbeFileBytes(std::shared_ptr<const std::vector<uint8_t>> bytes) {
  std::lock_guard lock(g_xbeMutex);
  // A buffer replaced here stays alive until the last reader drops its copy of the pointer.
  g_xbeBytes = std::move(bytes);
}

std::shared_ptr<const std::vector<uint8_t>> XbeFileBytes() {
  std::lock_guard lock(g_xbeMutex);
  return g_xbeBytes;
}

}  // namespace kernel

using namespace kernel;

KERNEL_EXPORT(184, NtAllocateVirtualMemory, Stdcall, 5) {
  uint32_t basePointer = args.U32(1), sizePointer = args.U32(3), type = args.U32(4);
  uint32_t base, size;
  // Base and size are in/out values behind guest pointers. Both are read before anything is
  // allocated, so a bad pointer costs no memory.
  if (!TryRead(basePointer, base) || !TryRead(sizePointer, size)) return kStatusAccessViolation;
  // Kept for the failure log, which should show what the guest asked for even if the call has
  // adjusted base and size.
  uint32_t requestedBase = base, requestedSize = size;
  uint32_t status = AllocateVirtualMemory(base, size, type, args.U32(5));
  if (status == 0) {
    WriteU32(basePointer, base);
    WriteU32(sizePointer, size);
  } else {
    app::LogPrint(2, "NtAllocateVirtualMemory %08X+%X type %X failed %08X", requestedBase, requestedSize, type,
                  status);
  }
  return status;
}

KERNEL_EXPORT(199, NtFreeVirtualMemory, Stdcall, 3) {
  uint32_t basePointer = args.U32(1), sizePointer = args.U32(2);
  uint32_t base, size;
  if (!TryRead(basePointer, base) || !TryRead(sizePointer, size)) return kStatusAccessViolation;
  uint32_t status = FreeVirtualMemory(base, size, args.U32(3));
  // The guest's base and size are updated on success only; after a failure they still hold what
  // the caller passed.
  if (status == 0) {
    WriteU32(basePointer, base);
    WriteU32(sizePointer, size);
  }
  return status;
}

KERNEL_EXPORT(217, NtQueryVirtualMemory, Stdcall, 2) {
  MemoryBasicInformation info;
  if (!QueryVirtualMemory(args.U32(1), info)) return kStatusInvalidParameter;
  // Two failures are told apart: an address that cannot be queried is an invalid parameter, an
  // unwritable output record an access violation.
  return Write(args.U32(2), info) ? 0 : kStatusAccessViolation;
}

KERNEL_EXPORT(204, NtProtectVirtualMemory, Stdcall, 4) {
  // No protection is changed. The old value reported is the same 4 that MmQueryAddressProtect
  // answers for every address.
  if (uint32_t oldProtect = args.U32(4)) WriteU32(oldProtect, 4);
  return 0;
}

KERNEL_EXPORT(165, MmAllocateContiguousMemory, Stdcall, 1) {
  // The same allocator as the Ex form, with the range left open from 0 to 0xFFFFFFFF.
  return AllocateContiguousMemory(args.U32(1), 0, 0xFFFFFFFF, 0);
}

KERNEL_EXPORT(166, MmAllocateContiguousMemoryEx, Stdcall, 5) {
  return AllocateContiguousMemory(args.U32(1), args.U32(2), args.U32(3), args.U32(4));
}

KERNEL_EXPORT(171, MmFreeContiguousMemory, Stdcall, 1) {
  FreeContiguousMemory(args.U32(1));
  return 0;
}

KERNEL_EXPORT(168, MmClaimGpuInstanceMemory, Stdcall, 2) {
  uint32_t bytes = args.U32(1);
  if (uint32_t padding = args.U32(2)) WriteU32(padding, 0);
  // The result is the end of the block, not its start: a block at 0x80100000 with 0x5000 bytes
  // answers 0x80105000.
  uint32_t block = AllocateContiguousMemory(bytes, 0, 0xFFFFFFFF, 0x1000);
  // A failed claim answers 0, never an "end" pointing into unmapped memory.
  return block ? block + bytes : 0;
}

KERNEL_EXPORT(173, MmGetPhysicalAddress, Stdcall, 1) { return VirtualToPhysical(args.U32(1)); }
KERNEL_EXPORT(174, MmIsAddressValid, Stdcall, 1) { return IsGuestPageCommitted(args.U32(1)) ? 1 : 0; }
KERNEL_EXPORT(180, MmQueryAllocationSize, Stdcall, 1) { return QueryAllocationSize(args.U32(1)); }
KERNEL_EXPORT(179, MmQueryAddressProtect, Stdcall, 1) { return 4; }
// Answers success without doing anything. Under stdcall the callee removes its arguments, so the
// count must still match the guest's call although none of them is read.
KERNEL_EXPORT(182, MmSetAddressProtect, Stdcall, 3) { return 0; }
KERNEL_EXPORT(178, MmPersistContiguousMemory, Stdcall, 3) { return 0; }
KERNEL_EXPORT(175, MmLockUnlockBufferPages, Stdcall, 3) { return 0; }
KERNEL_EXPORT(176, MmLockUnlockPhysicalPage, Stdcall, 2) { return 0; }

KERNEL_EXPORT(167, MmAllocateSystemMemory, Stdcall, 2) { return AllocateSystemMemory(args.U32(1), 0x1000); }

KERNEL_EXPORT(172, MmFreeSystemMemory, Stdcall, 2) {
  FreeSystemMemory(args.U32(1));
  // Hands the caller's second argument back unchanged; it is not compared with the size of the
  // block freed.
  return args.U32(2);
}

KERNEL_EXPORT(169, MmCreateKernelStack, Stdcall, 2) { return CreateKernelStack(args.U32(1)); }

KERNEL_EXPORT(170, MmDeleteKernelStack, Stdcall, 2) {
  DeleteKernelStack(args.U32(1));
  return 0;
}

// The tag is not used. Both pool exports share the system memory allocator, which is why
// ExFreePool can release a block from either one.
KERNEL_EXPORT(15, ExAllocatePoolWithTag, Stdcall, 2) { return AllocateSystemMemory(args.U32(1), 16); }
KERNEL_EXPORT(14, ExAllocatePool, Stdcall, 1) { return AllocateSystemMemory(args.U32(1), 16); }

KERNEL_EXPORT(17, ExFreePool, Stdcall, 1) {
  FreeSystemMemory(args.U32(1));
  return 0;
}

KERNEL_EXPORT(23, ExQueryPoolBlockSize, Stdcall, 1) { return QueryAllocationSize(args.U32(1)); }

KERNEL_EXPORT(181, MmQueryStatistics, Stdcall, 1) {
  uint32_t record = args.U32(1);
  uint32_t length = 0;
  // The caller must have set the length to 36, that is nine 32-bit fields. The range check covers
  // the rest of the record, which may reach into another page than the length just read.
  if (!TryRead(record, length) || length != 36 || !IsGuestRangeCommitted(record, 36)) {
    return kStatusInvalidParameter;
  }
  MemoryStats stats;
  QueryMemoryStatistics(stats);
  // The two virtualPages entries are in bytes while the other counts stay in pages: 16 virtual
  // pages are reported as 65536.
  const uint32_t fields[9] = {36, stats.totalPages, stats.availablePages, stats.virtualPages * 4096,
                              stats.virtualPages * 4096, 0, stats.poolPages, 0, 0};
  WriteGuest(record, fields, sizeof(fields));
  return 0;
}

// XBE section header fields used here: +4 virtual address, +8 virtual size,
// +12 file offset, +16 file size, +20 name, +24 reference count.
KERNEL_EXPORT(327, XeLoadSection, Stdcall, 1) {
  uint32_t header = args.U32(1);
  // Seven words reach up to and including the reference count at +24.
  uint32_t fields[7];
  if (!ReadGuest(header, fields, sizeof(fields))) return kStatusAccessViolation;
  uint32_t address = fields[1], virtualSize = fields[2], fileOffset = fields[3], fileSize = fields[4];
  uint32_t references = fields[6];
  // Only the step from 0 to 1 loads the section. Further loads just count, so data the title has
  // changed since then is not overwritten.
  if (references == 0) {
    // Summed in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and could pass the
    // upper bound check.
    uint64_t end = uint64_t(address) + virtualSize;
    // Sections live in the image's user range; anything else is a corrupt header.
    if (virtualSize && (address < kUserLow || end > kUserHigh)) return kStatusInvalidParameter;
    if (!CommitGuestPages(address, virtualSize)) return kStatusNoMemory;
    // Clears what the file does not supply. With a virtual size of 0x3000 and a file size of
    // 0x1000, the last 0x2000 bytes stay zero.
    FillGuest(address, 0, virtualSize);
    // This local copy keeps the buffer alive during the write below, even if SetXbeFileBytes
    // replaces it meanwhile.
    auto bytes = XbeFileBytes();
    if (bytes && bytes->size() >= uint64_t(fileOffset) + fileSize) {
      // The file part may be larger than the section; the minimum keeps the write inside the pages
      // committed above.
      uint32_t count = std::min(virtualSize, fileSize);
      if (count) WriteGuest(address, bytes->data() + fileOffset, count);
    }
    app::LogPrint(1, "XeLoadSection %s at %08X", ReadBoundedString(fields[5], 4096).c_str(), address);
  }
  WriteU32(header + 24, references + 1);
  return 0;
}

KERNEL_EXPORT(328, XeUnloadSection, Stdcall, 1) {
  uint32_t header = args.U32(1);
  uint32_t references;
  if (!TryRead(header + 24, references)) return kStatusAccessViolation;
  // Refusing at 0 keeps the count from wrapping to 0xFFFFFFFF, which would make the next load skip
  // its work.
  if (references == 0) return kStatusInvalidParameter;
  // Only the count drops. The pages stay committed, and the next load from 0 clears and fills them
  // again.
  WriteU32(header + 24, references - 1);
  return 0;
}
