#include "app/RendererServices.h"

#include "app/Handover.h"
#include "app/ImGuiSetup.h"
#include "app/Splash.h"
#include "app/services/TitleProfile.h"
#include "d3d/Device.h"
#include "gpu/vulkan/VulkanPresent.h"

namespace app {
namespace {

// The start of every swap: the splash's minimum time, then the title's
// per-present work, which must not wait for the overlay's renderer.
void BeginSwap() {
  WaitSplashMinimum();
  if (void (*present)() = Profile().present) present();
}

}  // namespace

void RegisterRendererServices() {
  d3d::SetSwapServices({BeginSwap, IsHandoverPending, CompleteHandover});
  gpu::SetOverlayPlatformFrame(ImGuiPlatformNewFrame);
}

}  // namespace app
