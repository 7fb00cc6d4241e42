// Debug output, formatting into the title's buffers, assertions and the
// exports with which the title gives up.
#include <algorithm>
#include <string>

#include "app/services/Log.h"
#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestString.h"
#include "kernel/Printf.h"

namespace {

constexpr size_t kMessageLimit = 4096;

std::string Text(uint32_t address) { return kernel::ReadGuestCString(address, kMessageLimit); }

// Cdecl: only the return address is popped; the caller removes the rest.
KERNEL_EXPORT(8, DbgPrint, Cdecl, 0) {
  const std::string text = kernel::FormatGuestString(args.U32(1), args.Address(2), true);
  app::LogPrint(1, "DbgPrint: %s", text.c_str());
  return 0;
}

// Unbounded by its contract: the text and its NUL go to Buffer when that
// range is writable guest memory, and nothing is written otherwise.
KERNEL_EXPORT(362, RtlSprintf, Cdecl, 0) {
  const std::string text = kernel::FormatGuestString(args.U32(2), args.Address(3), false);
  kernel::WriteGuest(args.U32(1), text.c_str(), text.size() + 1);
  return static_cast<uint32_t>(text.size());
}

KERNEL_EXPORT(361, RtlSnprintf, Cdecl, 0) {
  const uint32_t size = args.U32(2);
  const std::string text = kernel::FormatGuestString(args.U32(3), args.Address(4), false);
  const uint64_t n = std::min<uint64_t>(size, text.size() + 1);
  kernel::WriteGuest(args.U32(1), text.c_str(), n);
  return text.size() < size ? static_cast<uint32_t>(text.size()) : 0xFFFFFFFFu;
}

KERNEL_EXPORT(5, DbgBreakPoint, Stdcall, 0) {
  app::LogPrint(2, "DbgBreakPoint from %08X", args.ReturnAddress());
  return 0;
}

KERNEL_EXPORT(6, DbgBreakPointWithStatus, Stdcall, 1) {
  app::LogPrint(2, "DbgBreakPointWithStatus %08X from %08X", args.U32(1), args.ReturnAddress());
  return 0;
}

KERNEL_EXPORT(264, RtlAssert, Stdcall, 4) {
  app::LogPrint(3, "RtlAssert: %s at %s:%u %s", Text(args.U32(1)).c_str(), Text(args.U32(2)).c_str(), args.U32(3),
                Text(args.U32(4)).c_str());
  return 0;
}

KERNEL_EXPORT_RAW(352, RtlRip, NoReturn, 3) {
  const guest::ExportArgs args{ctx};
  app::LogPrint(3, "RtlRip: %s %s %s", Text(args.U32(1)).c_str(), Text(args.U32(2)).c_str(),
                Text(args.U32(3)).c_str());
  guest::Trap(ctx, args.ReturnAddress(), "RtlRip");
}

KERNEL_EXPORT_RAW(95, KeBugCheck, NoReturn, 1) {
  const guest::ExportArgs args{ctx};
  app::LogPrint(3, "KeBugCheck %08X", args.U32(1));
  guest::Trap(ctx, args.ReturnAddress(), "KeBugCheck");
}

}  // namespace
