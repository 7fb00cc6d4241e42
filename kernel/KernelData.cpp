/*
 * Publishes the variables a guest title reads straight from kernel memory. Static initialisation
 * reserves one block per table row, InitKernelData fills in boot values, and a detached thread
 * then keeps three time blocks moving. Blocks are found by ordinal, so the table, the boot writes
 * and the thread must agree on those numbers. The thread and InterruptTimeNow measure from one
 * shared origin, which keeps the interrupt time in memory and the one computed on request on the
 * same scale.
 */
#include "kernel/KernelData.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "app/services/Log.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "platform/Clock.h"

namespace kernel {
namespace {

struct DataExport {
  uint32_t ordinal;
  const char* name;
  // Bytes reserved for the block. The writers below are not told this size, so whatever they store
  // must fit it.
  uint32_t size;
};

// The order fixes the addresses.
constexpr DataExport kDataExports[] = {
    {156, "KeTickCount", 4},
    {164, "LaunchDataPage", 4},
    {322, "XboxHardwareInfo", 8},
    {324, "XboxKrnlVersion", 8},
    {326, "XeImageFileName", 72},
    {41, "HalDiskModelNumber", 56},
    {42, "HalDiskSerialNumber", 40},
    {40, "HalDiskCachePartitionCount", 4},
    {356, "HalBootSMCVideoMode", 4},
    {323, "XboxHDKey", 16},
    {325, "XboxSignatureKey", 16},
    {353, "XboxLANKey", 16},
    {354, "XboxAlternateSignatureKeys", 256},
    {355, "XePublicKeyData", 284},
    {16, "ExEventObjectType", 32},
    {71, "IoFileObjectType", 32},
    {259, "PsThreadObjectType", 32},
    {357, "IdexChannelObject", 64},
    {22, "ExMutantObjectType", 32},
    {30, "ExSemaphoreObjectType", 32},
    {31, "ExTimerObjectType", 32},
    {64, "IoCompletionObjectType", 32},
    {70, "IoDeviceObjectType", 32},
    {240, "ObDirectoryObjectType", 32},
    {249, "ObSymbolicLinkObjectType", 32},
    {88, "KdDebuggerEnabled", 4},
    {89, "KdDebuggerNotPresent", 4},
    {120, "KeInterruptTime", 12},
    {154, "KeSystemTime", 12},
    {157, "KeTimeIncrement", 4},
    {321, "XboxEEPROMKey", 16},
};

// The comma expression makes registration a side effect of initialising this constant. The table
// is constexpr, so it is ready before any such initialiser runs.
const bool g_registered = (RegisterKernelExports(), true);

std::atomic<uint32_t> g_tickCountAddress{0};
std::once_flag g_tickStarted;

// Writes a counted string {length, maximum, buffer = block + 8} and its text.
void WriteCountedString(uint32_t block, const char* text) {
  // The length leaves out the terminating NUL and the maximum counts it: the 26 characters of the
  // image path give 26 and 27. The block must hold strlen + 9 bytes, here 35 of the 72 reserved.
  uint16_t length = uint16_t(std::strlen(text));
  WriteU16(block, length);
  WriteU16(block + 2, uint16_t(length + 1));
  WriteU32(block + 4, block + 8);
  WriteGuest(block + 8, text, length + 1);
}

void StoreRelease(uint32_t address, uint32_t value) {
  // Data blocks live in the RAM window, which is always mapped and aligned.
  uint32_t* p = reinterpret_cast<uint32_t*>(GuestSpan(address, 4));
  if (p) std::atomic_ref<uint32_t>(*p).store(value, std::memory_order_release);
}

void WriteSystemTime(uint32_t block, uint64_t value) {
  // Example: going from 0x0FFFFFFFF to 0x100000000, high part 2 becomes 1 before the low word
  // becomes 0. A reader that took the old high part 1 together with the new low word then sees 0
  // and 1 differ, and retries.
  uint32_t high = uint32_t(value >> 32);
  StoreRelease(block + 8, high);  // high part 2
  StoreRelease(block, uint32_t(value));
  StoreRelease(block + 4, high);  // high part 1
}

int64_t InterruptOrigin() {
  // A function-local static is initialised once even when threads race here, so all callers get
  // the same origin.
  static const int64_t origin = platform::MonotonicNanoseconds();
  return origin;
}

}  // namespace

void RegisterKernelExports() {
  for (const DataExport& d : kDataExports) guest::ReserveKernelData(d.ordinal, d.name, d.size);
}

uint64_t InterruptTimeNow() {
  // The origin must be fixed before the clock is read: on the first call the
  // other order gives a reading earlier than the origin, which wraps.
  const int64_t origin = InterruptOrigin();
  return uint64_t(platform::MonotonicNanoseconds() - origin) / 100;
}

uint64_t SystemTimeNow() {
  // The constant is the number of 100 ns units from 1601 to 1970, which moves a Unix-epoch clock
  // to the 1601 base.
  return uint64_t(platform::WallClockNanoseconds() / 100) + 116444736000000000ull;
}

void InitKernelData() {
  (void)g_registered;
  using guest::KernelDataAddress;
  // Must be set before the thread starts, because its loop stores through this address on every
  // pass.
  g_tickCountAddress = KernelDataAddress(156);
  WriteU32(KernelDataAddress(164), 0);
  uint32_t hardware = KernelDataAddress(322);
  WriteU32(hardware, 0x20);
  WriteU8(hardware + 4, 0xD3);
  WriteU8(hardware + 5, 0xB1);
  const uint16_t version[4] = {1, 0, 5838, 1};
  WriteGuest(KernelDataAddress(324), version, sizeof(version));
  WriteCountedString(KernelDataAddress(326), "\\Device\\CdRom0\\default.xbe");
  WriteCountedString(KernelDataAddress(41), "VANTOR HARD DISK");
  WriteCountedString(KernelDataAddress(42), "0000000000000000");
  WriteU32(KernelDataAddress(40), 3);
  WriteU32(KernelDataAddress(356), 0);
  uint32_t channel = KernelDataAddress(357);
  // The words at +40 and +44 both point at +40, which is an empty circular list: a head linked to
  // itself.
  WriteU32(channel + 40, channel + 40);
  WriteU32(channel + 44, channel + 40);
  WriteU32(KernelDataAddress(89), 1);
  // 10000 units of 100 ns are 1 ms, the same step as the tick thread's sleep.
  WriteU32(KernelDataAddress(157), 10000);
  std::call_once(g_tickStarted, [] {
    try {
      std::thread(RunTickThread).detach();
    } catch (const std::system_error& e) {
      // _exit runs no destructors and flushes no stdio buffers, so the log is flushed first or
      // this message could be lost.
      app::LogPrint(3, "memory: the tick thread could not start (%s)", e.what());
      app::FlushLog();
      _exit(1);
    }
  });
}

void RunTickThread() {
  const int64_t tickOrigin = platform::MonotonicNanoseconds();
  const uint32_t interruptTime = guest::KernelDataAddress(120);
  const uint32_t systemTime = guest::KernelDataAddress(154);
  for (;;) {
    int64_t now = platform::MonotonicNanoseconds();
    // Computed from elapsed time instead of counted up, so a late wake-up skips values but never
    // falls behind. The 32-bit result wraps after about 49.7 days.
    StoreRelease(g_tickCountAddress.load(), uint32_t(uint64_t(now - tickOrigin) / 1000000));
    WriteSystemTime(interruptTime, uint64_t(now - InterruptOrigin()) / 100);
    WriteSystemTime(systemTime, SystemTimeNow());
    platform::SleepNanoseconds(1000000);
  }
}

}  // namespace kernel
