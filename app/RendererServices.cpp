#include "app/RendererServices.h"

#include "app/Handover.h"
#include "app/ImGuiSetup.h"
#include "app/Splash.h"
#include "d3d/Device.h"
#include "gpu/vulkan/VulkanPresent.h"

namespace app {

void RegisterRendererServices() {
  d3d::SetSwapServices({WaitSplashMinimum, IsHandoverPending, CompleteHandover});
  gpu::SetOverlayPlatformFrame(ImGuiPlatformNewFrame);
}

}  // namespace app
