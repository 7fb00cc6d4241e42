/*
 * Turns the title's camera from mouse motion by wrapping four of its routines. While mouse look is
 * active, the axis hook answers stick reads with zero, and the two camera hooks let the title's
 * update run first and then add the motion to the angles it stored. Both go through
 * ApplyMouseToCamera, which takes the accumulated motion from the input layer. The time hook
 * changes nothing and only adds up, per thread and call site, what the updates read, when the
 * trace switch is on.
 */
#include "title/MouseCamera.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>

#include "app/services/Log.h"
#include "app/services/TitleProfile.h"
#include "input/Desktop.h"
#include "kernel/GuestMemory.h"
#include "kernel/HookTable.h"
#include "title/GuestAccess.h"

namespace title {
namespace {

constexpr uint32_t kTimeRead = 0x17890;
constexpr uint32_t kCameraUpdate90DF0 = 0x90DF0;
constexpr uint32_t kCameraUpdate94000 = 0x94000;
constexpr uint32_t kLookAxisRead = 0x11F1F0;
// Call sites of the time read inside the two camera updates.
constexpr uint32_t kTimeSites[2] = {0x94047, 0x90E06};
// Call sites of the axis read: the first four are also the camera's polls.
constexpr uint32_t kAxisSites[8] = {0x91121, 0x9115A, 0x94088, 0x940C1, 0x91193, 0x911CF, 0x940FA, 0x94136};

// Read once, on first use (a test may force it).
std::atomic<int> g_trace{-1};
std::atomic<int64_t (*)()> g_clock{nullptr};

// The first caller settles the switch from the environment. If another thread or a test stored a
// value meanwhile, the exchange fails and that value is used, so a forced setting is not
// overwritten.
bool TraceOn() {
  int on = g_trace.load(std::memory_order_relaxed);
  if (on < 0) {
    on = std::getenv("XBE_MOUSE_TRACE") != nullptr ? 1 : 0;
    int unknown = -1;
    if (!g_trace.compare_exchange_strong(unknown, on)) on = unknown;
  }
  return on == 1;
}

int64_t NowNs() {
  if (auto clock = g_clock.load(std::memory_order_relaxed)) return clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void LogCamera(const char* name, float dx, float dy, float yaw, float pitch, float dYaw, float dPitch) {
  app::LogPrint(4, "mouse camera %s: dx=%.2f dy=%.2f yaw=%.4f pitch=%.4f (dYaw=%.4f dPitch=%.4f)", name, dx, dy, yaw,
                pitch, dYaw, dPitch);
}

}  // namespace

// Pitch is clamped after the addition while yaw is left unbounded: pitch 1.0 with dy 10 and scale
// 0.01 gives 1.1, which is cut to 1.0471976. The two optional outputs receive the raw motion,
// before scaling, inversion and clamping.
bool ApplyMouseToCamera(float& yaw, float& pitch, float* dxOut, float* dyOut) {
  float dx = 0, dy = 0;
  if (!input::TakeMouseDelta(&dx, &dy) || (dx == 0 && dy == 0)) return false;
  const float scale = input::MouseSensitivityScale();
  yaw += dx * scale;
  float dPitch = dy * scale;
  // The setting is a plain bool read here on a title thread, hence the atomic view of it.
  if (std::atomic_ref<bool>(input::InvertMouseY).load(std::memory_order_relaxed)) dPitch = -dPitch;
  pitch = std::clamp(pitch + dPitch, kCameraPitchMin, kCameraPitchMax);
  if (dxOut) *dxOut = dx;
  if (dyOut) *dyOut = dy;
  return true;
}

void LookAxisHook(X86Context& ctx, uint8_t* mem) {
  // On entry esp points at the return address, which identifies the call site; the axis argument
  // lies above it.
  const uint32_t site = kernel::ReadU32(ctx.esp);
  const uint32_t axis = kernel::ReadU32(ctx.esp + 4);
  const uint32_t* sitesEnd = kAxisSites + 8;
  const uint32_t* found = std::find(kAxisSites, sitesEnd, site);
  // An unknown site yields the end pointer, index 8, so it fails this test as well.
  if (found < kAxisSites + 4) input::MarkMouseLookPoll();
  float zero = 0;
  if (found != sitesEnd && (axis == 2 || axis == 3) && input::SuppressLookAxis(&zero)) {
    ctx.eax = axis;
    // Pushes the result on the x87 stack as the routine would: the top moves down one and wraps
    // from 0 to 7.
    ctx.x87Top = (ctx.x87Top - 1) & 7;
    ctx.St(0) = zero;
    // Drops the return address and the one argument, 4 bytes each, since the routine that would
    // have popped them is skipped.
    ctx.esp += 8;
    return;
  }
  CallReplaced(ctx, mem, kLookAxisRead);
}

void MouseCamera94000Hook(X86Context& ctx, uint8_t* mem) {
  if (!input::IsMouseLookActive()) return CallReplaced(ctx, mem, kCameraUpdate94000);
  input::MarkMouseLookPoll();
  // The camera and the pair pointer are fetched first because the call changes the register file,
  // esp included.
  const uint32_t camera = ctx.ecx;
  const uint32_t pair = kernel::ReadU32(ctx.esp + 4);
  // The update's own integration of the stick is cleared so only the mouse turns it.
  if (camera != 0) kernel::Write(camera + 456, 0.0);
  CallReplaced(ctx, mem, kCameraUpdate94000);
  // Cleared again so that nothing the update stored here carries over into the next one.
  if (camera != 0) kernel::Write(camera + 456, 0.0);
  if (pair == 0) return;
  float pitch = ReadF32(pair), yaw = ReadF32(pair + 4);
  const float oldPitch = pitch, oldYaw = yaw;
  float dx = 0, dy = 0;
  if (ApplyMouseToCamera(yaw, pitch, &dx, &dy)) {
    WriteF32(pair, pitch);
    WriteF32(pair + 4, yaw);
  }
  if (TraceOn()) LogCamera("94000", dx, dy, yaw, pitch, yaw - oldYaw, pitch - oldPitch);
}

void MouseCamera90DF0Hook(X86Context& ctx, uint8_t* mem) {
  if (!input::IsMouseLookActive()) return CallReplaced(ctx, mem, kCameraUpdate90DF0);
  input::MarkMouseLookPoll();
  const uint32_t camera = ctx.ecx;
  CallReplaced(ctx, mem, kCameraUpdate90DF0);
  if (camera == 0) return;
  float pitch = ReadF32(camera + 596), yaw = ReadF32(camera + 600);
  const float oldPitch = pitch, oldYaw = yaw;
  float dx = 0, dy = 0;
  if (ApplyMouseToCamera(yaw, pitch, &dx, &dy)) {
    WriteF32(camera + 596, pitch);
    WriteF32(camera + 600, yaw);
    // The title keeps a second copy of these angles, so both places must receive the same values.
    WriteF32(kCameraPitchCopy, pitch);
    WriteF32(kCameraYawCopy, yaw);
  }
  if (TraceOn()) LogCamera("90DF0", dx, dy, yaw, pitch, yaw - oldYaw, pitch - oldPitch);
}

void CameraTimeAuditHook(X86Context& ctx, uint8_t* mem) {
  const uint32_t site = kernel::ReadU32(ctx.esp);
  CallReplaced(ctx, mem, kTimeRead);
  if (!TraceOn()) return;
  // The index picks the record, so the two cameras are counted separately even on one thread.
  const int index = site == kTimeSites[0] ? 0 : site == kTimeSites[1] ? 1 : -1;
  if (index < 0) return;
  thread_local bool started = false;
  thread_local MouseAuditRecord records[2];
  const int64_t now = NowNs();
  if (!started) {
    started = true;
    records[0].windowStart = records[1].windowStart = now;
  }
  MouseAuditRecord& record = records[index];
  // The routine leaves its result on top of the x87 stack, so it is read without popping and the
  // caller still finds it.
  record.guestSum += ctx.St(0);
  ++record.updates;
  // A window closes on the first read at least one second after it began: started at 5.0 s and
  // read at 6.2 s, it logs wall=1.2 and restarts at 6.2 s.
  if (now - record.windowStart >= 1'000'000'000) {
    app::LogPrint(4, "mouse audit: camera=%08X updates=%u wall=%.6f guest_sum=%.6f", site, record.updates,
                  (now - record.windowStart) / 1e9, record.guestSum);
    record = {now, 0, 0};
  }
}

void SetMouseTraceForTesting(bool on) { g_trace.store(on ? 1 : 0); }
void SetMouseAuditClockForTesting(int64_t (*nowNs)()) { g_clock.store(nowNs); }

namespace {
const guest::HookInstaller kInstallers[] = {
    {3, "title::CameraTimeAuditHook", &CameraTimeAuditHook},
    {21, "title::MouseCamera90DF0Hook", &MouseCamera90DF0Hook},
    {22, "title::MouseCamera94000Hook", &MouseCamera94000Hook},
    {30, "title::LookAxisHook", &LookAxisHook},
};
}  // namespace

}  // namespace title
