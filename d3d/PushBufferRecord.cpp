// The push-buffer record and its arming, which device creation shares.
#include "app/services/Log.h"
#include "d3d/PushBuffer.h"
#include "kernel/GuestMemory.h"

namespace d3d {

PushBufferRecord PushBuffer;

void ArmPushBuffer() {
  if (PushBuffer.base == 0) return;
  // The caller must already have walked the old commands, because moving put and walked back to
  // base abandons whatever was not interpreted.
  kernel::WriteU32(kDevicePut, PushBuffer.base);
  kernel::WriteU32(kDeviceThreshold, PushBuffer.base + PushBuffer.size - 4096);
  PushBuffer.walked = PushBuffer.base;
}

bool GrowPushBuffer(uint32_t size) {
  if (PushBuffer.base != 0 && PushBuffer.size >= size) return true;
  const uint32_t block = kernel::AllocateContiguousMemory(size, 0, 0xFFFFFFFF, 4096);
  if (block == 0) {
    app::LogPrint(3, "d3d: cannot allocate a push buffer of %u bytes", size);
    return false;
  }
  if (PushBuffer.base != 0) kernel::FreeContiguousMemory(PushBuffer.base);
  // walked still points into the old block here, so ReturnSpace, BeginPush and EndPush call
  // ArmPushBuffer next to move it along with put and threshold.
  PushBuffer.base = block;
  PushBuffer.size = size;
  return true;
}

}  // namespace d3d
