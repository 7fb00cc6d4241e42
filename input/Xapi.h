#pragma once
// The title's XAPI functions for controllers, the utility drive and launching
// an executable, replaced by host hooks in the hook table (slots 1, 2 and 208
// to 212). Each hook runs on the calling guest thread, reads its stdcall
// arguments at esp+4, esp+8, ..., sets eax (a Win32 error number where it
// reports one) and pops its arguments, except that a launch of a translated
// image hands the unchanged register file on to the title's own routine.
//
// XapiMutex guards the open input handles and the gamepad device-type
// record; it is held while the port mask is computed (so the gamepad mutex
// is taken inside it) and released before a pad is read or rumbled.
#include <cstdint>
#include <string>

#include "kernel/X86Context.h"

namespace xapi {

// The title's device-type records (three u32 masks each: connected ports,
// changed ports, a third the hooks never use). Only the gamepad type is served.
constexpr uint32_t kGamepadDeviceType = 0x2A5934;
constexpr uint32_t kOtherDeviceType = 0x2A5898;
constexpr uint32_t kDeviceTypeRecordSize = 12;

// Win32 error numbers of the hooks.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorIoPending = 997;
constexpr uint32_t kErrorDeviceNotConnected = 1167;

// Slot 1 (path, launch data): a path naming a translated image goes on to
// the title's routine, whose launch ends in the kernel's relaunch; otherwise
// "xapi: launch of %s refused, it is not recompiled" (level 2) and eax 2.
void XLaunchNewImage(X86Context& ctx, uint8_t* mem);
// Slot 2 (format flag): links \??\Z: to the utility partition; eax 1.
void XMountUtilityDrive(X86Context& ctx, uint8_t* mem);
// Slot 208 (two ignored arguments): clears both device-type records,
// publishes the port mask and starts the port poller once; eax 0.
void XInitDevices(X86Context& ctx, uint8_t* mem);
// Slot 209 (type, port, slot, polling parameters): a new handle for the
// gamepad type on ports 0 to 3, else 0.
void XInputOpen(X86Context& ctx, uint8_t* mem);
// Slot 210 (handle): forgets and frees a handle this layer handed out; any
// other value frees nothing. eax 0.
void XInputClose(X86Context& ctx, uint8_t* mem);
// Slot 211 (handle, state): 0, 6 for a handle that is not open, 1167 for a
// port without a device, 87 when the state record is not writable guest
// memory.
void XInputGetState(X86Context& ctx, uint8_t* mem);
// Slot 212 (handle, feedback): rumbles the port, completes the feedback at
// once (status 0, its event set) and still reports 997 as the console does;
// 6 for a handle that is not open, 87 for an unusable feedback record.
void XInputSetState(X86Context& ctx, uint8_t* mem);

// Puts the seven hooks into their slots; the product's start calls it before
// the guest module is bound. True when every slot took its hook.
bool InstallHooks();

// Whether a launch path names a translated image. Registered at start-up by
// title loading (the launch table lives there); while none is registered,
// every launch is refused.
using TranslatedImageFinder = const char* (*)(std::string launchPath);
void SetTranslatedImageFinder(TranslatedImageFinder finder);

// The port mask as the poller would publish it now (bit n: port n).
uint32_t CurrentPortMask();

// Whether the poller thread was started (it is started once per process).
bool PortPollerStarted();

}  // namespace xapi
