/*
 * Answers the title's calls on the DirectSound device: creating its object, pumping callbacks,
 * starting deferred voices together and placing the listener. The device is one guest object, made
 * by the first successful DirectSoundCreate and returned again by later ones. Voices, the listener
 * and that object are touched under StateMutex, in an inner scope that closes before the hook
 * returns to the title. Calls without an effect here still answer kOk with their own argument
 * count.
 */
#include "audio/DeviceHooks.h"

#include <algorithm>
#include <cstdio>

#include "app/services/Log.h"
#include "audio/Completion.h"
#include "audio/HookSupport.h"
#include "audio/XbeSections.h"
#include "kernel/Dispatch.h"
#include "kernel/HookTable.h"
#include "kernel/SectionSource.h"

namespace dsound {
namespace {

constexpr uint32_t kDirectSoundObjectBytes = 64;
constexpr uint32_t kFirstHookedAddress = 0x26E7EA;
constexpr uint32_t kDirectSoundLibraryIds = 0x000B;  // upper 16 bits of the library's function ids
constexpr uint8_t kRelativeJump = 0xE9;

// Stays 0 until an allocation succeeds, so 0 also means that the next DirectSoundCreate has to try
// again.
uint32_t g_object = 0;  // under StateMutex

bool IsHooked(uint32_t address) {
  const std::vector<uint32_t>& hooked = HookedAddresses();
  return std::find(hooked.begin(), hooked.end(), address) != hooked.end();
}

// Copies three consecutive float arguments, starting at index `first`, into a listener vector. The
// caller holds StateMutex.
void Listen(float (&target)[3], const X86Context& ctx, unsigned first) {
  for (unsigned i = 0; i < 3; ++i) target[i] = ArgF32(ctx, first + i);
}

}  // namespace

const std::vector<uint32_t>& HookedAddresses() {
  // The port's configuration names the replaced functions by guest address;
  // addresses from 0xFFFF0000 are functions found by symbol and never match.
  static const std::vector<uint32_t> addresses = {kFirstHookedAddress};
  return addresses;
}

// StateMutex is recursive, so a thread that already holds it may call this.
uint32_t DirectSoundObject() {
  std::lock_guard lock(StateMutex());
  return g_object;
}

// Lists library functions the title can still reach in their original form. It first finds the
// section holding the first hooked address, then walks the ".XTLID" records and keeps those of
// this library that lie in that section, are known guest functions and are not hooked. An absent
// file gives an empty text.
std::string LibraryReport() {
  const auto file = kernel::XbeFileBytes();
  if (!file) return {};
  const std::vector<XbeSectionInfo> sections = ReadXbeSections(*file);
  uint64_t low = 0, high = 0;
  for (const XbeSectionInfo& s : sections) {
    // The end is computed in 64 bits, so a section reaching the top of the 32-bit space does not
    // wrap. If no section matches, low and high stay 0 and every record is rejected below.
    if (kFirstHookedAddress >= s.virtualAddress &&
        kFirstHookedAddress < uint64_t(s.virtualAddress) + s.virtualSize) {
      low = s.virtualAddress;
      high = uint64_t(s.virtualAddress) + s.virtualSize;
    }
  }
  std::string text;
  for (const XbeSectionInfo& s : sections) {
    if (s.name != ".XTLID") continue;
    // Records are 8 bytes, an id and then an address. The walk stops at the smaller of the two
    // section sizes and at the end of the file, so a cut-off record is not read.
    const uint64_t limit = std::min(s.rawSize, s.virtualSize);
    for (uint64_t at = 0; at + 8 <= limit && uint64_t(s.rawAddress) + at + 8 <= file->size(); at += 8) {
      uint32_t id, address;
      std::memcpy(&id, file->data() + s.rawAddress + at, 4);
      std::memcpy(&address, file->data() + s.rawAddress + at + 4, 4);
      // The id's upper half selects the library: 0x000B00C5 passes, because shifting it right by
      // 16 gives 0x000B.
      if ((id >> 16) != kDirectSoundLibraryIds || address < low || address >= high) continue;
      if (!guest::LookupGuestFunction(address) || IsHooked(address)) continue;
      uint8_t opcode = 0;
      // A function that starts with a jump to a hooked one counts as replaced. The displacement is
      // relative to the end of the 5-byte jump: at 0x1000 with displacement 0x20 the target is
      // 0x1025. A negative displacement works through unsigned wraparound.
      if (kernel::TryRead(address, opcode) && opcode == kRelativeJump) {
        int32_t displacement = 0;
        kernel::TryRead(address + 1, displacement);
        if (IsHooked(address + 5 + uint32_t(displacement))) continue;
      }
      char entry[32];
      std::snprintf(entry, sizeof(entry), " %05X at %08X", id, address);
      text += entry;
    }
  }
  return text;
}

// The report is made only while no object exists, so it is not repeated once creation has
// succeeded. The out address is written on failure too, giving the title a null object along with
// kOutOfMemory.
void DirectSoundCreate(X86Context& ctx, uint8_t*) {
  const uint32_t outAddress = Arg(ctx, 1);
  uint32_t result = kOk;
  {
    std::lock_guard lock(StateMutex());
    Start();
    if (g_object == 0) {
      const std::string report = LibraryReport();
      if (!report.empty()) app::LogPrint(2, "dsound: exports running their original code:%s", report.c_str());
      g_object = kernel::AllocateSystemMemory(kDirectSoundObjectBytes, 16);
      if (g_object == 0) {
        app::LogPrint(3, "dsound: no guest memory for the DirectSound object");
        result = kOutOfMemory;
      }
    }
    kernel::WriteU32(outAddress, g_object);
  }
  Return(ctx, result, 3);
}

void DirectSoundDoWork(X86Context& ctx, uint8_t*) {
  // Stamped before the queue is taken, so the service thread sees the title pumping and leaves new
  // entries to it.
  LastDoWorkMs().exchange(SteadyNowMs());
  std::vector<CompletedCallback> taken;
  {
    std::lock_guard lock(StateMutex());
    taken = TakeCompletedQueue();
  }
  // Runs after the lock is released, so a slow callback does not hold up other threads that need
  // StateMutex.
  DeliverCallbacks(ctx, taken);
  Return(ctx, kOk, 0);
}

void IDirectSound_SynchronizePlayback(X86Context& ctx, uint8_t*) {
  {
    std::lock_guard lock(StateMutex());
    // One time is read for the whole loop, so all deferred voices restart from the same instant;
    // reading it per voice would spread their starts.
    const uint64_t now = audio::SteadyNowNs();
    for (auto& [object, v] : VoiceMap()) {
      if (!v.deferred) continue;
      v.deferred = 0;
      RestartClock(v, now, v.position);
    }
  }
  Return(ctx, kOk, 1);
}

void IDirectSound_SetPosition(X86Context& ctx, uint8_t*) {
  {
    std::lock_guard lock(StateMutex());
    Listen(GetListener().position, ctx, 1);
  }
  Return(ctx, kOk, 5);
}

// Arguments 1 to 3 are the front vector and 4 to 6 the top vector. Both change under one lock, so
// a reader holding it does not get a new front with an old top.
void IDirectSound_SetOrientation(X86Context& ctx, uint8_t*) {
  {
    std::lock_guard lock(StateMutex());
    Listen(GetListener().front, ctx, 1);
    Listen(GetListener().top, ctx, 4);
  }
  Return(ctx, kOk, 8);
}

// The count must match the title's call even when nothing is done, since it decides how many
// argument dwords leave the guest stack; a wrong one would shift the caller's stack.
void IDirectSound_SetVelocity(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 5); }
void IDirectSound_SetRolloffFactor(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 3); }

void IDirectSound_GetSpeakerConfig(X86Context& ctx, uint8_t*) {
  kernel::WriteU32(Arg(ctx, 1), 0);
  Return(ctx, kOk, 2);
}

// A null data address skips the fill. The subtraction keeps address plus size from running past
// guest space, and the title gets kOk whether or not anything was zeroed.
void IDirectSound_GetEffectData(X86Context& ctx, uint8_t*) {
  const uint32_t data = Arg(ctx, 3), size = Arg(ctx, 4);
  // The title's size is held to the end of guest space, and a range that is
  // not wholly committed guest memory is left alone.
  if (data) kernel::FillGuest(data, 0, std::min<uint64_t>(size, kernel::kGuestSpaceSize - data));
  Return(ctx, kOk, 5);
}

void IDirectSound_SetEffectData(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 6); }
void NoOp139(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 1); }
void NoOp194(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 1); }
void NoOp255(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 1); }
// Takes no arguments at all, not even an object, so the count is 0.
void NoOp246(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 0); }
void NoOp257(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 2); }
void NoOp162(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 3); }
void NoOp196(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 3); }
void NoOp260(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 3); }
void NoOp261(X86Context& ctx, uint8_t*) { Return(ctx, kOk, 3); }

namespace {

// The number in a NoOp function's name repeats the number of its row, and the two must stay equal.
const guest::HookInstaller kInstallers[] = {
    {197, "dsound::DirectSoundCreate", &DirectSoundCreate},
    {184, "dsound::DirectSoundDoWork", &DirectSoundDoWork},
    {267, "dsound::IDirectSound_SynchronizePlayback", &IDirectSound_SynchronizePlayback},
    {264, "dsound::IDirectSound_SetPosition", &IDirectSound_SetPosition},
    {263, "dsound::IDirectSound_SetOrientation", &IDirectSound_SetOrientation},
    {266, "dsound::IDirectSound_SetVelocity", &IDirectSound_SetVelocity},
    {265, "dsound::IDirectSound_SetRolloffFactor", &IDirectSound_SetRolloffFactor},
    {259, "dsound::IDirectSound_GetSpeakerConfig", &IDirectSound_GetSpeakerConfig},
    {185, "dsound::XAudioDownloadEffectsImage", &XAudioDownloadEffectsImage},
    {256, "dsound::IDirectSound_DownloadEffectsImage", &IDirectSound_DownloadEffectsImage},
    {258, "dsound::IDirectSound_GetEffectData", &IDirectSound_GetEffectData},
    {262, "dsound::IDirectSound_SetEffectData", &IDirectSound_SetEffectData},
    {139, "dsound::NoOp139", &NoOp139},
    {194, "dsound::NoOp194", &NoOp194},
    {255, "dsound::NoOp255", &NoOp255},
    {246, "dsound::NoOp246", &NoOp246},
    {257, "dsound::NoOp257", &NoOp257},
    {162, "dsound::NoOp162", &NoOp162},
    {196, "dsound::NoOp196", &NoOp196},
    {260, "dsound::NoOp260", &NoOp260},
    {261, "dsound::NoOp261", &NoOp261},
};

}  // namespace
}  // namespace dsound
