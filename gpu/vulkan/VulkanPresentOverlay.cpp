// The Dear ImGui overlay inside the present pass. The shell creates the
// context and starts the library's Vulkan renderer on the main thread; the
// render thread uploads the font atlas and draws each frame. Every use holds
// app::ImGuiMutex, including the test for the context, because the shell
// destroys the context at exit.
#include "gpu/vulkan/VulkanBackend.h"

#include <imgui.h>
#include <imgui_impl_vulkan.h>

#include <atomic>
#include <mutex>

#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "gpu/vulkan/Instance.h"
#include "gpu/vulkan/VulkanPresent.h"
#include "platform/Clock.h"

namespace gpu {
namespace {

std::atomic<OverlayPlatformFrame> g_platformFrame{nullptr};

// The renderer stores its data in the context's IO once the shell started it;
// that is the sign the overlay can be drawn. Caller holds ImGuiMutex.
bool OverlayRendererStarted() {
  return ImGui::GetCurrentContext() != nullptr && ImGui::GetIO().BackendRendererUserData != nullptr;
}

}  // namespace

void SetOverlayPlatformFrame(OverlayPlatformFrame frame) { g_platformFrame.store(frame); }

void VulkanBackend::PrepareOverlay() {
  std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
  if (!OverlayRendererStarted()) return;
  // A rebuilt swapchain may have another minimum image count.
  const uint32_t minimum = GetOverlayVulkanContext()->minImageCount;
  if (minimum >= 2) ImGui_ImplVulkan_SetMinImageCount(minimum);
  if (ImGui::GetIO().Fonts->TexID) return;
  // The atlas goes up in this thread's own segment: no other thread submits
  // to the queue the render thread uses.
  BeginSegment();
  if (!segmentOpen_) return;
  if (!ImGui_ImplVulkan_CreateFontsTexture(CurrentSegment().commandBuffer)) return;
  CurrentSegment().deferred.push_back([] {
    std::lock_guard<std::recursive_mutex> again(app::ImGuiMutex());
    if (OverlayRendererStarted()) ImGui_ImplVulkan_DestroyFontUploadObjects();
  });
}

void VulkanBackend::DrawOverlay(uint32_t width, uint32_t height) {
  std::lock_guard<std::recursive_mutex> lock(app::ImGuiMutex());
  if (!OverlayRendererStarted()) return;
  ImGuiIO& io = ImGui::GetIO();
  // Started between PrepareOverlay and now: the atlas goes up next frame.
  if (!io.Fonts->TexID) return;
  ImGui_ImplVulkan_NewFrame();
  const int64_t now = platform::MonotonicNanoseconds();
  const double step = overlayLastNs_ ? double(now - overlayLastNs_) / 1e9 : 1.0 / 60.0;
  io.DeltaTime = step > 0.0 ? float(step) : 1.0f / 60.0f;
  overlayLastNs_ = now;
  if (OverlayPlatformFrame frame = g_platformFrame.load()) frame();
  // The overlay is drawn into the window image, whose size is the swapchain's
  // extent; the platform frame speaks of the drawable, which may differ.
  io.DisplaySize = ImVec2(float(width), float(height));
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  ImGui::NewFrame();
  if (void (*overlay)(double) = app::Profile().overlay) overlay(fps_);
  ImGui::Render();
  ImGui_ImplVulkan_RenderDrawData(ImGui::GetDrawData(), CurrentSegment().commandBuffer);
}

bool InitOverlayRenderer(const OverlayVulkanContext& overlay) {
  ImGui_ImplVulkan_InitInfo info{};
  info.Instance = overlay.instance;
  info.PhysicalDevice = overlay.physicalDevice;
  info.Device = overlay.device;
  info.QueueFamily = overlay.queueFamily;
  info.Queue = overlay.queue;
  info.PipelineCache = overlay.pipelineCache;
  info.DescriptorPool = overlay.descriptorPool;
  info.Subpass = overlay.subpass;
  info.MinImageCount = overlay.minImageCount;
  info.ImageCount = overlay.imageCount;
  info.MSAASamples = VkSampleCountFlagBits(overlay.sampleCount);
  return ImGui_ImplVulkan_Init(&info, overlay.renderPass);
}

}  // namespace gpu
