/*
 * Holds the process-wide state of the Direct3D layer and ties hook-table slots to their host
 * functions. InstallHooks fills the slots; renderer bring-up later checks CurrentBackend, tries
 * MakeBackendFromFactory when there is none, and hands the result to SetCurrentBackend. The
 * factory and the back end share a mutex separate from DeviceMutex, because bring-up reaches them
 * with the device lock already held.
 */
#include "d3d/Device.h"

#include <utility>

#include "d3d/Draws.h"
#include "d3d/ResourceBindings.h"
#include "d3d/Shaders.h"
#include "d3d/StateSetters.h"
#include "d3d/VertexConstants.h"
#include "kernel/HookTable.h"

namespace d3d {
namespace {

// The mutex guards both fields but is held just long enough to read or exchange them, not while a
// factory runs or a replaced back end is destroyed.
struct BackendSlot {
  std::mutex mutex;
  BackendFactory factory;
  std::unique_ptr<gpu::Backend> current;
};

// Never destroyed: an exit path that runs static destructors must not tear
// the back end down under its render thread.
BackendSlot& Backends() {
  static BackendSlot* slot = new BackendSlot;
  return *slot;
}

struct Hook {
  size_t slot;
  const char* name;
  guest::HostFunction function;
};

// Each row pairs a slot number with the function to put there; the name goes to InstallHook with
// it. Slots missing from the sequence, such as 89 or 92 to 96, are filled by InstallDeviceHooks,
// so check that table before adding a row.
const Hook kHooks[] = {
    {52, "d3d::SetRenderState136", &SetRenderState136},
    {53, "d3d::WriteMethod", &WriteMethod},
    {54, "d3d::SetRenderState", &SetRenderState},
    {55, "d3d::SetRenderState151", &SetRenderState151},
    {56, "d3d::SetRenderState156", &SetRenderState156},
    {57, "d3d::SetRenderState138", &SetRenderState138},
    {58, "d3d::SetRenderState147", &SetRenderState147},
    {59, "d3d::SetRenderState146", &SetRenderState146},
    {60, "d3d::SetRenderState142", &SetRenderState142},
    {61, "d3d::SetRenderState148", &SetRenderState148},
    {62, "d3d::SetRenderState157", &SetRenderState157},
    {63, "d3d::SetRenderState159", &SetRenderState159},
    {64, "d3d::SetRenderState150", &SetRenderState150},
    {65, "d3d::SetRenderState139", &SetRenderState139},
    {66, "d3d::SetRenderState140", &SetRenderState140},
    {67, "d3d::SetRenderState141", &SetRenderState141},
    {68, "d3d::SetRenderState137", &SetRenderState137},
    {69, "d3d::SetTextureStageState28", &SetTextureStageState28},
    {70, "d3d::SetTextureStageState22To27", &SetTextureStageState22To27},
    {71, "d3d::SetTextureStageState29", &SetTextureStageState29},
    {72, "d3d::SetTextureStageState30", &SetTextureStageState30},
    {73, "d3d::SetTextureStageState", &SetTextureStageState},
    {74, "d3d::SetRenderState143", &SetRenderState143},
    {75, "d3d::SetRenderState144", &SetRenderState144},
    {76, "d3d::SetRenderState145", &SetRenderState145},
    {77, "d3d::SetRenderState160", &SetRenderState160},
    {78, "d3d::SetRenderState161", &SetRenderState161},
    {79, "d3d::SetRenderState162", &SetRenderState162},
    {80, "d3d::SetRenderState163", &SetRenderState163},
    {81, "d3d::SetRenderState164", &SetRenderState164},
    {82, "d3d::SetRenderState165", &SetRenderState165},
    {83, "d3d::SetRenderState154", &SetRenderState154},
    {84, "d3d::SetRenderState155", &SetRenderState155},
    {85, "d3d::SetRenderState152", &SetRenderState152},
    {86, "d3d::SetRenderState153", &SetRenderState153},
    {87, "d3d::SetRenderState158", &SetRenderState158},
    {88, "d3d::SetTransform", &SetTransform},
    {97, "d3d::SetTexture", &SetTexture},
    {99, "d3d::Stub99", &Stub99},
    {101, "d3d::SetScreenSpaceOffset", &SetScreenSpaceOffset},
    {104, "d3d::CreatePixelShader", &CreatePixelShader},
    {105, "d3d::SetPixelShader", &SetPixelShader},
    {106, "d3d::SetPixelShaderConstant", &SetPixelShaderConstant},
    {114, "d3d::CreateVertexShader", &CreateVertexShader},
    {115, "d3d::SetVertexShaderConstant1", &SetVertexShaderConstant1},
    {116, "d3d::SetVertexShaderConstant4", &SetVertexShaderConstant4},
    {117, "d3d::SetVertexShaderConstantNotInlineFast", &SetVertexShaderConstantNotInlineFast},
    {118, "d3d::SetStreamSource", &SetStreamSource},
    {119, "d3d::LoadVertexShader", &LoadVertexShader},
    {120, "d3d::SelectVertexShader", &SelectVertexShader},
    {122, "d3d::SetShaderConstantMode", &SetShaderConstantMode},
    {123, "d3d::SetVertexShader", &SetVertexShader},
    {224, "d3d::DeletePixelShader", &DeletePixelShader},
    {225, "d3d::DeleteVertexShader", &DeleteVertexShader},
    {231, "d3d::GetVertexShaderFunction", &GetVertexShaderFunction},
    {234, "d3d::LightEnable", &LightEnable},
    {238, "d3d::IndexDataUnavailable", &IndexDataUnavailable},
    {239, "d3d::SetLight", &SetLight},
    {240, "d3d::SetMaterial", &SetMaterial},
    {241, "d3d::SetPalette", &SetPalette},
    {242, "d3d::SetVertexShaderConstantNotInline", &SetVertexShaderConstantNotInline},
    {243, "d3d::SwitchTexture", &SwitchTexture},
};

}  // namespace

std::mutex DeviceMutex;
RendererModeRecord RendererMode;

GpuState& State() {
  static GpuState* state = new GpuState;  // operator new aligns to 16
  return *state;
}

gpu::Backend* CurrentBackend() {
  BackendSlot& slot = Backends();
  std::lock_guard<std::mutex> lock(slot.mutex);
  // The caller gets a non-owning pointer that outlives the lock; it stays valid until
  // SetCurrentBackend replaces the back end.
  return slot.current.get();
}

// Set the factory before renderer bring-up: once a back end exists, bring-up keeps it and does not
// ask the factory again.
void SetBackendFactory(BackendFactory factory) {
  BackendSlot& slot = Backends();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.factory = std::move(factory);
}

std::unique_ptr<gpu::Backend> MakeBackendFromFactory() {
  BackendFactory factory;
  {
    BackendSlot& slot = Backends();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // Copying the factory lets it run after the lock is released, so a factory that calls back
    // into these accessors does not deadlock on the plain mutex.
    factory = slot.factory;
  }
  // Bring-up answers a null result by creating the Vulkan back end.
  return factory ? factory() : nullptr;
}

void SetCurrentBackend(std::unique_ptr<gpu::Backend> backend) {
  // Declared before the lock so that it is destroyed after it: the replaced back end's destructor
  // then runs with the mutex already free.
  std::unique_ptr<gpu::Backend> old;
  BackendSlot& slot = Backends();
  std::lock_guard<std::mutex> lock(slot.mutex);
  old = std::exchange(slot.current, std::move(backend));
}

bool InstallHooks() {
  bool ok = InstallDeviceHooks();  // device, swap, vertical blank, targets
  // The install call stands left of && so that one refused slot does not keep the remaining hooks
  // from being installed.
  for (const Hook& hook : kHooks) ok = guest::InstallHook(hook.slot, hook.name, hook.function) && ok;
  // --- Draws, push buffer, locks ---
  ok = InstallDrawHooks() && ok;
  return ok;
}

// fetch_add returns the count before this call: with limit 8, the first eight calls see 0 to 7 and
// pass, and the ninth sees 8 and fails. Relaxed order is enough because the counter publishes no
// other data.
bool Within(std::atomic<int>& counter, int limit) { return counter.fetch_add(1, std::memory_order_relaxed) < limit; }

}  // namespace d3d
