/*
 * Ends the program when the title asks to leave or shut down; leaving first gives an installed
 * handler the chance to start another image. The launch request comes from guest memory, where a
 * kernel data block holds a page address and the page holds the path. If the handler returns, or
 * no launch applies, control falls through to the register dump and the exit.
 */
#include "kernel/Firmware.h"

#include <atomic>

#include "app/services/Exit.h"
#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestString.h"

namespace kernel {
namespace {

constexpr uint32_t kLaunchDataPageOrdinal = 164;
std::atomic<LaunchHandler> g_launchHandler{nullptr};

}  // namespace

void SetLaunchHandler(LaunchHandler handler) { g_launchHandler.store(handler); }

void ReturnToFirmware(X86Context& ctx, uint32_t routine) {
  app::LogPrint(1, "HalReturnToFirmware(%u): the title asked to leave", routine);
  // The export is itself a pointer variable, so its content is the page address; zero means no
  // launch page.
  const uint32_t page = ReadU32(guest::KernelDataAddress(kLaunchDataPageOrdinal));
  if (page != 0 && routine == kQuickRebootRoutine) {
    const std::string path = ReadGuestCString(page + kLaunchPathOffset, kLaunchPathLimit);
    const LaunchHandler handler = g_launchHandler.load();
    // A handler that finds the image does not come back.
    if (!handler || !handler(path, page))
      app::LogPrint(2, "HalReturnToFirmware: %s is no recompiled image", path.c_str());
  }
  guest::DumpRegisters(ctx, 256);
  app::ExitNow(0);
}

}  // namespace kernel

namespace {

KERNEL_EXPORT_RAW(49, HalReturnToFirmware, NoReturn, 1) {
  kernel::ReturnToFirmware(ctx, kernel::ReadU32(ctx.esp + 4));
}

KERNEL_EXPORT_RAW(360, HalInitiateShutdown, NoReturn, 0) { app::ExitNow(0); }

KERNEL_EXPORT(358, HalIsResetOrShutdownPending, Stdcall, 0) { return 0; }

// Nothing is registered: the process ends without notifying anyone.
KERNEL_EXPORT(47, HalRegisterShutdownNotification, Stdcall, 2) { return 0; }

}  // namespace
