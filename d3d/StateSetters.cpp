/*
 * Applies the title's render states, texture stage states, transforms, material and lights to
 * GpuState. State words pass through ApplyRenderState or ApplyStageState, which can also write the
 * library's own array in guest memory so that both sides agree. SyncGuestStates works the other
 * way and copies ranges of the library's arrays into GpuState where they differ. The device lock
 * is taken where a value is derived from others or updated in place, as for render state 155 and
 * the light mask; plain state-word stores run without it.
 */
#include "d3d/StateSetters.h"

#include <cstdlib>
#include <cstring>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "gpu/GpuState.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

constexpr uint32_t kRenderStateCount = 166;
// Also the dividing line in ApplyRenderState: lower states live in the method shadow, the rest in
// renderStates.
constexpr uint32_t kFirstSyncedState = 92;
constexpr uint32_t kSyncedStates = 44;      // 92-135
constexpr uint32_t kSyncedStageStates = 22;  // 0-21 of each stage
constexpr uint32_t kTargetFormatState = 155;

size_t RenderStatePosition(uint32_t state) { return offsetof(GpuState, renderStates) + 4 * size_t{state}; }
// Each stage owns 32 words, or 128 bytes: stage 2, state 5 lies 256 + 20 = 276 bytes into the
// array.
size_t StageStatePosition(uint32_t stage, uint32_t state) {
  return offsetof(GpuState, textureStageStates) + 128 * size_t{stage} + 4 * size_t{state};
}

void StoreWord(size_t position, uint32_t value) { gpu::SetGpuStateBytes(State(), position, &value, 4); }

// Render state 155 feeds targetFormatFlag, which also depends on the render
// target, so it changes under the mutex the target setters hold.
void ApplyTargetFormatState(uint32_t value) {
  const DeviceLock lock;
  GpuState& state = State();
  StoreWord(RenderStatePosition(kTargetFormatState), value);
  kernel::WriteU32(kLibraryRenderStates + 4 * kTargetFormatState, value);
  // Comes after the store of state 155, since the flag is worked out from the state passed in.
  gpu::UpdateTargetFormatFlag(state, kernel::ReadU32(kBackBufferField));
}

// Hooks share one signature with no room for a state number, so the number is a template argument.
// The value still goes through ApplyRenderState, which is how state 155 reaches its locked path.
template <uint32_t N>
void SingleRenderState(X86Context& ctx, uint8_t*) {
  ApplyRenderState(N, HookArg(ctx, 0));
  HookReturn(ctx, 0, 1);
}

enum StageTarget : bool { StateOnly = false, AlsoLibrary = true };

// The stage is masked to 0-3 but the state is not checked, so callers must keep it at 31 or below:
// state 32 would land on state 0 of the next stage.
void ApplyStageState(uint32_t stage, uint32_t state, uint32_t value, StageTarget target) {
  stage &= 3;
  StoreWord(StageStatePosition(stage, state), value);
  if (target == AlsoLibrary) kernel::WriteU32(kLibraryStageStates + 128 * stage + 4 * state, value);
}

// Whether the state words at `position` (inside renderStates or
// textureStageStates) equal `guest`; relaxed loads, as unlocked setters may
// be storing them.
bool SameWords(const GpuState& state, size_t position, const uint32_t* guest, uint32_t words) {
  const uint32_t* live = reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(&state) + position);
  uint32_t differ = 0;
  // Differences are gathered with XOR and OR over the whole range, so the result is 0 only if
  // every word matches.
  for (uint32_t i = 0; i < words; ++i) differ |= __atomic_load_n(&live[i], __ATOMIC_RELAXED) ^ guest[i];
  return differ == 0;
}

// Copies `words` words from the library's array into the state when they
// differ, marking the range only then.
void SyncRange(uint32_t guestAddress, size_t position, uint32_t words) {
  const uint8_t* guest = kernel::GuestSpan(guestAddress, 4 * uint64_t{words});
  // If the library's array cannot be read, GpuState keeps its present values.
  if (!guest) return;
  GpuState& state = State();
  // Sized for the longest range, 44 words; a caller passing more would overrun it.
  uint32_t copy[kSyncedStates];
  std::memcpy(copy, guest, 4 * size_t{words});  // one snapshot of memory the title may be writing
  if (SameWords(state, position, copy, words)) return;
  gpu::SetGpuStateBytes(state, position, copy, 4 * size_t{words});
}

}  // namespace

// The method comes in ecx and the value in edx, so there are no stack words to account for in
// HookReturn.
void WriteMethod(X86Context& ctx, uint8_t*) {
  gpu::SetGpuMethod(State(), ctx.ecx, ctx.edx);
  HookReturn(ctx, 0, 0);
}

void ApplyRenderState(uint32_t state, uint32_t value) {
  // States of 166 and up are ignored, as they would index past both arrays; SetRenderState still
  // returns 0 for them.
  if (state >= kRenderStateCount) return;
  if (state == kTargetFormatState) return ApplyTargetFormatState(value);
  if (state < kFirstSyncedState) {
    // These states live in the method shadow under the method the library's
    // encoding table assigns them.
    gpu::SetGpuMethod(State(), kernel::ReadU32(kEncodingTable + 4 * state), value);
  } else {
    StoreWord(RenderStatePosition(state), value);
  }
  // The library's copy must follow. For states 92-135 the next SyncGuestStates would otherwise
  // find the old guest value and put it back over the new one.
  kernel::WriteU32(kLibraryRenderStates + 4 * state, value);
}

void SetRenderState(X86Context& ctx, uint8_t*) {
  uint32_t args[2];
  HookArgs(ctx, args);
  ApplyRenderState(args[0], args[1]);
  HookReturn(ctx, 0, 2);
}

// These wrappers cover states 136-165 except 149, which SetRenderState still accepts. They lie
// above the range SyncGuestStates copies, so the value stored here is not replaced by it.
void SetRenderState136(X86Context& ctx, uint8_t* mem) { SingleRenderState<136>(ctx, mem); }
void SetRenderState137(X86Context& ctx, uint8_t* mem) { SingleRenderState<137>(ctx, mem); }
void SetRenderState138(X86Context& ctx, uint8_t* mem) { SingleRenderState<138>(ctx, mem); }
void SetRenderState139(X86Context& ctx, uint8_t* mem) { SingleRenderState<139>(ctx, mem); }
void SetRenderState140(X86Context& ctx, uint8_t* mem) { SingleRenderState<140>(ctx, mem); }
void SetRenderState141(X86Context& ctx, uint8_t* mem) { SingleRenderState<141>(ctx, mem); }
void SetRenderState142(X86Context& ctx, uint8_t* mem) { SingleRenderState<142>(ctx, mem); }
void SetRenderState143(X86Context& ctx, uint8_t* mem) { SingleRenderState<143>(ctx, mem); }
void SetRenderState144(X86Context& ctx, uint8_t* mem) { SingleRenderState<144>(ctx, mem); }
void SetRenderState145(X86Context& ctx, uint8_t* mem) { SingleRenderState<145>(ctx, mem); }
void SetRenderState146(X86Context& ctx, uint8_t* mem) { SingleRenderState<146>(ctx, mem); }
void SetRenderState147(X86Context& ctx, uint8_t* mem) { SingleRenderState<147>(ctx, mem); }
void SetRenderState148(X86Context& ctx, uint8_t* mem) { SingleRenderState<148>(ctx, mem); }
void SetRenderState150(X86Context& ctx, uint8_t* mem) { SingleRenderState<150>(ctx, mem); }
void SetRenderState151(X86Context& ctx, uint8_t* mem) { SingleRenderState<151>(ctx, mem); }
void SetRenderState152(X86Context& ctx, uint8_t* mem) { SingleRenderState<152>(ctx, mem); }
void SetRenderState153(X86Context& ctx, uint8_t* mem) { SingleRenderState<153>(ctx, mem); }
void SetRenderState154(X86Context& ctx, uint8_t* mem) { SingleRenderState<154>(ctx, mem); }
void SetRenderState155(X86Context& ctx, uint8_t* mem) { SingleRenderState<155>(ctx, mem); }
void SetRenderState156(X86Context& ctx, uint8_t* mem) { SingleRenderState<156>(ctx, mem); }
void SetRenderState157(X86Context& ctx, uint8_t* mem) { SingleRenderState<157>(ctx, mem); }
void SetRenderState158(X86Context& ctx, uint8_t* mem) { SingleRenderState<158>(ctx, mem); }
void SetRenderState159(X86Context& ctx, uint8_t* mem) { SingleRenderState<159>(ctx, mem); }
void SetRenderState160(X86Context& ctx, uint8_t* mem) { SingleRenderState<160>(ctx, mem); }
void SetRenderState161(X86Context& ctx, uint8_t* mem) { SingleRenderState<161>(ctx, mem); }
void SetRenderState162(X86Context& ctx, uint8_t* mem) { SingleRenderState<162>(ctx, mem); }
void SetRenderState163(X86Context& ctx, uint8_t* mem) { SingleRenderState<163>(ctx, mem); }
void SetRenderState164(X86Context& ctx, uint8_t* mem) { SingleRenderState<164>(ctx, mem); }
void SetRenderState165(X86Context& ctx, uint8_t* mem) { SingleRenderState<165>(ctx, mem); }

void SetTextureStageState28(X86Context& ctx, uint8_t*) {
  // State 28 is written to the library's array too, unlike 22-27, 29 and 30 in their own hooks.
  ApplyStageState(HookArg(ctx, 0), 28, HookArg(ctx, 1), AlsoLibrary);
  HookReturn(ctx, 0, 2);
}

void SetTextureStageState22To27(X86Context& ctx, uint8_t*) {
  const uint32_t state = HookArg(ctx, 1);
  // Leaving the library's array unchanged does no harm to the new value, because SyncGuestStates
  // copies only states 0-21 of a stage. A state outside 22-27 changes nothing and still returns 0.
  if (state >= 22 && state <= 27) ApplyStageState(HookArg(ctx, 0), state, HookArg(ctx, 2), StateOnly);
  HookReturn(ctx, 0, 3);
}

void SetTextureStageState29(X86Context& ctx, uint8_t*) {
  ApplyStageState(HookArg(ctx, 0), 29, HookArg(ctx, 1), StateOnly);
  HookReturn(ctx, 0, 2);
}

void SetTextureStageState30(X86Context& ctx, uint8_t*) {
  ApplyStageState(HookArg(ctx, 0), 30, HookArg(ctx, 1), StateOnly);
  HookReturn(ctx, 0, 2);
}

void SetTextureStageState(X86Context& ctx, uint8_t*) {
  const uint32_t state = HookArg(ctx, 1);
  // The bound keeps the write inside the stage's 32 words. The library's array is written as well,
  // since states 0-21 are synced back from it.
  if (state <= 31) ApplyStageState(HookArg(ctx, 0), state, HookArg(ctx, 2), AlsoLibrary);
  HookReturn(ctx, 0, 3);
}

// Maps the title's compact index to a position in GpuState's transforms, for example 1 to 3 and 6
// to 256; from 10 up the result is -1.
int TransformSlot(uint32_t index) {
  static constexpr int kSlots[10] = {2, 3, 16, 17, 18, 19, 256, 257, 258, 259};
  return index < 10 ? kSlots[index] : -1;
}

void SetTransform(X86Context& ctx, uint8_t*) {
  const uint32_t index = HookArg(ctx, 0);
  const int slot = TransformSlot(index);
  // An index without a slot leaves this at 0, so the call succeeds without reading the matrix or
  // changing anything.
  uint32_t eax = 0;
  if (slot >= 0) {
    uint32_t matrix[16];
    if (kernel::ReadGuest(HookArg(ctx, 1), matrix, sizeof matrix)) {
      // The library's array is packed by the compact index, GpuState's by slot: index 6 goes to
      // byte 384 here and to transforms[256] below.
      kernel::WriteGuest(kLibraryTransforms + 64 * index, matrix, sizeof matrix);
      GpuState& state = State();
      gpu::SetGpuStateBytes(state, gpu::GpuStatePosition(state, state.transforms[slot]), matrix, sizeof matrix);
    } else {
      eax = kInvalidCall;
    }
  }
  HookReturn(ctx, eax, 2);
}

void SetMaterial(X86Context& ctx, uint8_t*) {
  GpuState::Material material;
  uint32_t eax = 0;
  // Read into a local first, so a bad address returns an error and leaves the current material
  // whole.
  if (kernel::ReadGuest(HookArg(ctx, 0), &material, sizeof material)) {
    GpuState& state = State();
    gpu::SetGpuStateField(state, state.material, material);
  } else {
    eax = kInvalidCall;
  }
  HookReturn(ctx, eax, 1);
}

void SetLight(X86Context& ctx, uint8_t* mem) {
  const uint32_t index = HookArg(ctx, 0);
  const uint32_t address = HookArg(ctx, 1);
  GpuState::Light light;
  // An unreadable record is left to the library's own function, which reads
  // it the way the title expects; the host copies nothing from it.
  if (index <= 7 && address != 0 && kernel::ReadGuest(address, &light, sizeof light)) {
    const DeviceLock lock;
    GpuState& state = State();
    gpu::SetGpuStateField(state, state.lights[index], light);
  }
  // The library's function runs for every index and address, after the lock is released. It takes
  // over the call with its arguments still in place, so this hook has no HookReturn of its own.
  guest::sub_FFFF001C(ctx, mem);
}

void LightEnable(X86Context& ctx, uint8_t* mem) {
  const uint32_t index = HookArg(ctx, 0);
  if (index <= 7) {
    // The mask is read, changed and written back, so the lock must span all three steps or two
    // threads could lose each other's bits.
    const DeviceLock lock;
    GpuState& state = State();
    const size_t position = gpu::GpuStatePosition(state, state.lightEnableMask);
    uint32_t mask = gpu::GetGpuStateWord(state, position);
    // Enabling light 3 turns a mask of 0x1 into 0x9, and disabling it gives 0x1 again; the other
    // lights keep their bits.
    mask = HookArg(ctx, 1) != 0 ? mask | (1u << index) : mask & ~(1u << index);
    StoreWord(position, mask);
  }
  guest::sub_FFFF0016(ctx, mem);
}

// Accepts two argument words, changes nothing and reports success.
void Stub99(X86Context& ctx, uint8_t*) { HookReturn(ctx, 0, 2); }

void IndexDataUnavailable(X86Context&, uint8_t*) {
  // The address is fixed at -1, so reaching this hook always logs the symbol and ends the process.
  const ImageSymbol symbol{"D3D_IndexData", -1};
  FailOnUnknownImageSymbols("d3d", &symbol, 1);
}

// Aborts whatever the records hold; an address of -1 only decides which names are logged. Call it
// only once a symbol is known to be missing.
void FailOnUnknownImageSymbols(const char* module, const ImageSymbol* records, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].address == -1)
      app::LogPrint(3, "%s: %s is unknown for this image, add it to the config", module, records[i].name);
  }
  // abort runs no normal shutdown, so the lines above are flushed first.
  app::FlushLog();
  std::abort();
}

// Picks up values that stand in the library's arrays but not yet in GpuState. The five ranges are
// compared separately, so a change in one stage does not mark the others.
void SyncGuestStates() {
  SyncRange(kLibraryRenderStates + 4 * kFirstSyncedState, RenderStatePosition(kFirstSyncedState), kSyncedStates);
  for (uint32_t stage = 0; stage < 4; ++stage)
    SyncRange(kLibraryStageStates + 128 * stage, StageStatePosition(stage, 0), kSyncedStageStates);
}

}  // namespace d3d
