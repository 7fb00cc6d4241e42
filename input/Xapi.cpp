/*
 * Answers the title's controller, utility-drive and launch calls on the host. Each hook reads its
 * arguments from the guest stack and ends through Return, except a launch that is handed on.
 * XInputOpen uses the address of a guest memory block as the handle and records its port; the
 * state and rumble hooks look that port up again before they reach the gamepad layer. XInitDevices
 * publishes the connected ports and starts the thread that keeps that record current.
 */
#include "input/Xapi.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/services/Log.h"
#include "input/Gamepads.h"
#include "input/PadState.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "kernel/GuestString.h"
#include "kernel/Handles.h"
#include "kernel/HookTable.h"
#include "kernel/fs/DeviceMap.h"
#include "platform/Process.h"
#include "platform/Thread.h"

namespace xapi {
namespace {

constexpr size_t kLaunchPathLimit = 4096;
// The block is neither filled nor read here; its address only has to be unique while the handle is
// open.
constexpr uint32_t kHandleBlockSize = 16;
constexpr auto kPollPeriod = std::chrono::milliseconds(250);
constexpr size_t kPollerStack = 256 * 1024;

// XINPUT_STATE: packet number, then the gamepad record.
constexpr uint32_t kStateSize = 22;
// XINPUT_FEEDBACK: status +0, event +4, left motor +66, right motor +68.
constexpr uint32_t kFeedbackSize = 70;
constexpr uint32_t kFeedbackEvent = 4;
constexpr uint32_t kFeedbackLeftMotor = 66;
constexpr uint32_t kFeedbackRightMotor = 68;

struct InputHandle {
  uint32_t port = 0;
  uint32_t packet = 0;
  // Starts with connected 0, so the first successful read always differs and takes the packet
  // number from 0 to 1.
  input::PadState last;
};

std::mutex& XapiMutex() {
  static std::mutex mutex;
  return mutex;
}

// Keyed by the handle (the guest address of its block). Under XapiMutex.
std::unordered_map<uint32_t, InputHandle>& Handles() {
  static std::unordered_map<uint32_t, InputHandle> handles;
  return handles;
}

std::atomic<bool> g_pollerStarted{false};
std::atomic<TranslatedImageFinder> g_finder{nullptr};
std::atomic<int> g_notConnectedLines{0};
std::atomic<int> g_firstStateLines{0};

// Arguments count from 1, because esp still points at the return address; read them before Return
// moves esp.
uint32_t Arg(const X86Context& ctx, uint32_t n) { return kernel::ReadU32(ctx.esp + 4 * n); }

// Acts as a stdcall return: the return address and the arguments go, so two arguments raise esp by
// 12. Each path of a hook must pass the same count, or the caller's stack ends up displaced.
void Return(X86Context& ctx, uint32_t eax, uint32_t arguments) {
  ctx.eax = eax;
  ctx.esp += 4 + 4 * arguments;
}

// True for the first `limit` calls of the process.
bool Within(std::atomic<int>& counter, int limit) { return counter.fetch_add(1) < limit; }

// Caller holds XapiMutex. A flipped port joins the change mask, which the
// title clears when it has seen it.
void PublishPortMask(uint32_t mask) {
  const uint32_t connected = kernel::ReadU32(kGamepadDeviceType);
  if (mask == connected) return;
  // The xor picks the flipped ports and the or keeps flips the title has not cleared yet:
  // connected 1 and mask 3 add 2 to the change mask.
  kernel::WriteU32(kGamepadDeviceType + 4, kernel::ReadU32(kGamepadDeviceType + 4) | (connected ^ mask));
  kernel::WriteU32(kGamepadDeviceType, mask);
  app::LogPrint(1, "xapi: controller ports now %X", mask);
}

// Runs for the life of the process: a plugged or unplugged gamepad reaches
// the title's record within one period.
void PollControllerPorts() {
  platform::SetCurrentThreadName("xapi ports");
  for (;;) {
    // Sleeps first, since XInitDevices has just published the mask, and before the lock, so the
    // hooks are not held up for the period.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + kPollPeriod);
    std::lock_guard<std::mutex> lock(XapiMutex());
    PublishPortMask(CurrentPortMask());
  }
}

// Takes XapiMutex itself, so the caller must not hold it. The port is copied out, but the handle
// may be closed as soon as this returns.
bool FindHandle(uint32_t handle, uint32_t& port) {
  std::lock_guard<std::mutex> lock(XapiMutex());
  const auto it = Handles().find(handle);
  if (it == Handles().end()) return false;
  port = it->second.port;
  return true;
}

}  // namespace

// Bit 0 is always set because port 0 always counts as connected; one more pad on port 2 gives 5.
uint32_t CurrentPortMask() {
  uint32_t mask = 0;
  for (uint32_t port = 0; port < input::kPortCount; ++port)
    if (input::IsPortConnected(port)) mask |= 1u << port;
  return mask;
}

bool PortPollerStarted() { return g_pollerStarted.load(); }

void SetTranslatedImageFinder(TranslatedImageFinder finder) { g_finder.store(finder); }

void XLaunchNewImage(X86Context& ctx, uint8_t* mem) {
  const std::string path = kernel::ReadGuestCString(Arg(ctx, 1), kLaunchPathLimit);
  const TranslatedImageFinder finder = g_finder.load();
  if (finder && finder(path)) {
    // The title's own launch writes the launch data and returns to the
    // firmware, where the kernel relaunches this program.
    guest::sub_00011FA6(ctx, mem);
    // No Return here: the routine received the stack as the title left it, and popping the
    // arguments again would move esp twice.
    return;
  }
  app::LogPrint(2, "xapi: launch of %s refused, it is not recompiled", path.c_str());
  Return(ctx, kErrorFileNotFound, 2);
}

// The one argument is popped unread, so nothing is formatted.
void XMountUtilityDrive(X86Context& ctx, uint8_t*) {
  kernel::AddSymbolicLink("\\??\\Z:", "\\Device\\Harddisk0\\Partition5");
  Return(ctx, 1, 1);
}

void XInitDevices(X86Context& ctx, uint8_t*) {
  kernel::FillGuest(kGamepadDeviceType, 0, kDeviceTypeRecordSize);
  kernel::FillGuest(kOtherDeviceType, 0, kDeviceTypeRecordSize);
  {
    // The record was just cleared, so every connected port is marked changed.
    std::lock_guard<std::mutex> lock(XapiMutex());
    PublishPortMask(CurrentPortMask());
  }
  // The exchange lets just one caller see false and start the thread; later calls stop at the
  // first operand.
  if (!g_pollerStarted.exchange(true) && !platform::StartDetachedThread(&PollControllerPorts, kPollerStack)) {
    app::LogPrint(3, "xapi: the controller port poller could not start");
    g_pollerStarted.store(false);  // the next call tries again
  }
  Return(ctx, 0, 2);
}

void XInputOpen(X86Context& ctx, uint8_t*) {
  const uint32_t type = Arg(ctx, 1), port = Arg(ctx, 2);
  if (type != kGamepadDeviceType || port >= input::kPortCount) {
    app::LogPrint(1, "xapi: XInputOpen rejected type=0x%X (want 0x%X) port=%u", type, kGamepadDeviceType, port);
    Return(ctx, 0, 4);
    return;
  }
  const uint32_t handle = kernel::AllocateSystemMemory(kHandleBlockSize, 16);
  if (handle == 0) {
    app::LogPrint(1, "xapi: XInputOpen port=%u found no memory for a handle", port);
    Return(ctx, 0, 4);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(XapiMutex());
    // A port may be opened more than once; each handle then keeps its own packet number and last
    // report.
    Handles()[handle] = InputHandle{port, 0, {}};
  }
  app::LogPrint(1, "xapi: XInputOpen port=%u handle=0x%X", port, handle);
  Return(ctx, handle, 4);
}

void XInputClose(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 1);
  bool known;
  {
    std::lock_guard<std::mutex> lock(XapiMutex());
    // Erased before the block is freed: otherwise another thread's XInputOpen could get the same
    // address and lose its new entry to this erase.
    known = Handles().erase(handle) != 0;
  }
  // A value this layer did not hand out may be another live pool block.
  if (known) kernel::FreeSystemMemory(handle);
  Return(ctx, 0, 1);
}

void XInputGetState(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 1), state = Arg(ctx, 2);
  uint32_t port;
  if (!FindHandle(handle, port)) {
    Return(ctx, kErrorInvalidHandle, 2);
    return;
  }
  // Read once and without XapiMutex, as this can run the profile's filter. On port 0 a read can
  // also use up waiting key presses.
  const input::PadState pad = input::GetPadState(port);
  if (!pad.connected) {
    if (Within(g_notConnectedLines, 4)) app::LogPrint(1, "xapi: XInputGetState port=%u not connected", port);
    Return(ctx, kErrorDeviceNotConnected, 2);
    return;
  }
  // Checked before the packet number advances, so a rejected record leaves the handle as it was.
  if (!kernel::GuestSpan(state, kStateSize)) {
    Return(ctx, kErrorInvalidParameter, 2);
    return;
  }
  uint32_t packet;
  {
    std::lock_guard<std::mutex> lock(XapiMutex());
    const auto it = Handles().find(handle);
    if (it == Handles().end()) {  // closed by another thread meanwhile
      Return(ctx, kErrorInvalidHandle, 2);
      return;
    }
    InputHandle& h = it->second;
    const bool changed = !(pad == h.last);
    // Decides only the logging. Stick movement raises the packet number but is left out here, so a
    // drifting stick does not log a line on every read.
    const bool pressChanged = pad.buttons != h.last.buttons || std::memcmp(pad.analog, h.last.analog, 8) != 0;
    if (changed) ++h.packet;
    h.last = pad;
    packet = h.packet;
    const uint8_t* a = pad.analog;
    if (pressChanged)
      app::LogPrint(1,
                    "xapi: XInputGetState port=%u packet=%u wButtons=0x%04X analog=%02X %02X %02X %02X %02X %02X "
                    "%02X %02X",
                    port, packet, pad.buttons, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    else if (Within(g_firstStateLines, 2))
      app::LogPrint(1, "xapi: XInputGetState port=%u first state packet=%u wButtons=0x%04X", port, packet,
                    pad.buttons);
  }
  // Packed field by field, 4 + 2 + 8 + 8 = 22 bytes, because PadState also has a connected byte
  // and padding that the guest record lacks.
  uint8_t record[kStateSize];
  std::memcpy(record, &packet, 4);
  std::memcpy(record + 4, &pad.buttons, 2);
  std::memcpy(record + 6, pad.analog, 8);
  const int16_t thumbs[4] = {pad.thumbLX, pad.thumbLY, pad.thumbRX, pad.thumbRY};
  std::memcpy(record + 14, thumbs, 8);
  kernel::WriteGuest(state, record, kStateSize);
  Return(ctx, 0, 2);
}

void XInputSetState(X86Context& ctx, uint8_t*) {
  const uint32_t handle = Arg(ctx, 1), feedback = Arg(ctx, 2);
  uint32_t port;
  if (!FindHandle(handle, port)) {
    Return(ctx, kErrorInvalidHandle, 2);
    return;
  }
  if (!kernel::GuestSpan(feedback, kFeedbackSize)) {
    Return(ctx, kErrorInvalidParameter, 2);
    return;
  }
  input::SetRumble(port, kernel::ReadU16(feedback + kFeedbackLeftMotor), kernel::ReadU16(feedback + kFeedbackRightMotor));
  // The status is written before the event is set, so a thread woken by the event finds it
  // complete.
  kernel::WriteU32(feedback, 0);
  if (const uint32_t event = kernel::ReadU32(feedback + kFeedbackEvent)) {
    // Only an event is signalled: another object's state is not the title's
    // to flip through this record.
    const kernel::ObjectPtr object = kernel::LookupHandle(event);
    if (object && object->type == kernel::ObjectType::Event) object->SetEvent();
  }
  // Done already, yet reported pending as on the console.
  Return(ctx, kErrorIoPending, 2);
}

bool InstallHooks() {
  bool ok = guest::InstallHook(1, "xapi::XLaunchNewImage", &XLaunchNewImage);
  // The install call stands left of the && so that it still runs after an earlier slot has failed.
  ok = guest::InstallHook(2, "xapi::XMountUtilityDrive", &XMountUtilityDrive) && ok;
  ok = guest::InstallHook(208, "xapi::XInitDevices", &XInitDevices) && ok;
  ok = guest::InstallHook(209, "xapi::XInputOpen", &XInputOpen) && ok;
  ok = guest::InstallHook(210, "xapi::XInputClose", &XInputClose) && ok;
  ok = guest::InstallHook(211, "xapi::XInputGetState", &XInputGetState) && ok;
  ok = guest::InstallHook(212, "xapi::XInputSetState", &XInputSetState) && ok;
  return ok;
}

}  // namespace xapi
