/*
 * Answers the title's video calls without driving any display: an address is stored and handed
 * back, an encoder option is derived from the widescreen setting, and a mode change is accepted
 * and dropped.
 */
#include "kernel/Av.h"

#include <atomic>

#include "app/services/Settings.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"

namespace kernel {
namespace {

std::atomic<uint32_t> g_savedDisplayAddress{0};

}  // namespace

uint32_t TvEncoderOptionValue(uint32_t option, bool widescreen) {
  if (option != kTvEncoderVideoModeOption) return 0;
  // Widescreen adds bit 16, turning 0x480104 into 0x490104.
  return 0x480104u | (widescreen ? 1u << 16 : 0u);
}

uint32_t SavedDisplayAddress() { return g_savedDisplayAddress.load(); }
void SetSavedDisplayAddress(uint32_t address) { g_savedDisplayAddress.store(address); }

}  // namespace kernel

namespace {

KERNEL_EXPORT(1, AvGetSavedDataAddress, Stdcall, 0) { return kernel::SavedDisplayAddress(); }

KERNEL_EXPORT(4, AvSetSavedDataAddress, Stdcall, 1) {
  kernel::SetSavedDisplayAddress(args.U32(1));
  return 0;
}

// The host presents on its own; the mode the title asks for changes nothing.
KERNEL_EXPORT(3, AvSetDisplayMode, Stdcall, 6) { return 0; }

KERNEL_EXPORT(2, AvSendTVEncoderOption, Stdcall, 4) {
  // A zero result address skips the write, and the call still returns 0.
  if (const uint32_t result = args.U32(4))
    kernel::WriteU32(result, kernel::TvEncoderOptionValue(args.U32(2), app::IsWidescreen()));
  return 0;
}

}  // namespace
