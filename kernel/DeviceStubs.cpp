// Device, cache, network-PHY and I/O-manager exports that the title links but
// that have nothing to drive on a PC: fixed answers. Buffers they zero-fill are
// checked as guest ranges first.
#include <atomic>

#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"

namespace {

constexpr uint32_t kStatusUnsuccessful = 0xC0000001;
constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;

// Holds the number last given to FscSetCacheSize, 16 until then; no memory is resized. Relaxed
// order suffices because no other data depends on it.
std::atomic<uint32_t> g_cacheSize{16};

KERNEL_EXPORT(35, FscGetCacheSize, Stdcall, 0) { return g_cacheSize.load(std::memory_order_relaxed); }
KERNEL_EXPORT(37, FscSetCacheSize, Stdcall, 1) {
  g_cacheSize.store(args.U32(1), std::memory_order_relaxed);
  return 0;
}
KERNEL_EXPORT(36, FscInvalidateIdleBlocks, Stdcall, 0) { return 0; }

KERNEL_EXPORT(46, HalReadWritePCISpace, Stdcall, 6) {
  const uint32_t buffer = args.U32(4);
  // Only the low byte of the sixth argument is tested: 0x100 still counts as 0 and clears the
  // buffer, while 1 leaves it alone.
  if ((args.U32(6) & 0xFF) == 0 && buffer) kernel::FillGuest(buffer, 0, args.U32(5));
  return 0;
}

KERNEL_EXPORT(366, HalWriteSMCScratchRegister, Stdcall, 1) { return 0; }
KERNEL_EXPORT(365, HalEnableSecureTrayEject, Stdcall, 0) { return 0; }
KERNEL_EXPORT(252, PhyGetLinkState, Stdcall, 1) { return 0; }
KERNEL_EXPORT(253, PhyInitialize, Stdcall, 2) { return 0; }
KERNEL_EXPORT(90, IoDismountVolume, Stdcall, 1) { return 0; }
KERNEL_EXPORT(91, IoDismountVolumeByName, Stdcall, 1) { return 0; }
KERNEL_EXPORT(248, ObReferenceObjectByPointer, Stdcall, 2) { return 0; }
// Fastcall passes the object in a register, so the stack argument count is 0.
KERNEL_EXPORT(251, ObfReferenceObject, Fastcall, 0) { return 0; }
// Fails without writing any output argument, so the title gets no device object.
KERNEL_EXPORT(65, IoCreateDevice, Stdcall, 6) { return kStatusUnsuccessful; }
KERNEL_EXPORT(74, IoInvalidDeviceRequest, Stdcall, 2) { return kStatusInvalidDeviceRequest; }
// This export returns a pointer, so 0 means that no request was built, not success.
KERNEL_EXPORT(62, IoBuildSynchronousFsdRequest, Stdcall, 7) { return 0; }
KERNEL_EXPORT(85, IoSynchronousFsdRequest, Stdcall, 5) { return kStatusUnsuccessful; }

KERNEL_EXPORT(84, IoSynchronousDeviceIoControlRequest, Stdcall, 8) {
  const uint32_t output = args.U32(5), outputLength = args.U32(6), returned = args.U32(7);
  // The outputs are cleared although the call fails, so a title that ignores the status reads
  // zeros and a length of 0 instead of stale data.
  if (output && outputLength) kernel::FillGuest(output, 0, outputLength);
  if (returned) kernel::WriteU32(returned, 0);
  return kStatusUnsuccessful;
}

KERNEL_EXPORT(83, IoStartPacket, Stdcall, 3) { return 0; }
KERNEL_EXPORT(81, IoStartNextPacket, Stdcall, 1) { return 0; }
KERNEL_EXPORT(359, IoMarkIrpMustComplete, Stdcall, 1) { return 0; }
KERNEL_EXPORT(86, IofCallDriver, Fastcall, 0) { return kStatusUnsuccessful; }
KERNEL_EXPORT(87, IofCompleteRequest, Fastcall, 0) { return 0; }

}  // namespace
