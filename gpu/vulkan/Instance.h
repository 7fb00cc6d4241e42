#pragma once
// The process-wide Vulkan instance and the window surface the shell hands to
// the GPU back end, and the record through which the back end offers the
// shell its device for the Dear ImGui overlay renderer.
#include <vulkan/vulkan.h>

#include <cstdint>

namespace gpu {

// Filled by the back end once its device and swapchain exist; until then
// device and renderPass are null. The shell reads it on the main thread.
struct OverlayVulkanContext {
  VkInstance instance = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queueFamily = 0;
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;  // room for 1024 sets
  VkPipelineCache pipelineCache = VK_NULL_HANDLE;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  uint32_t minImageCount = 2;
  uint32_t imageCount = 0;
  uint32_t sampleCount = 1;
};

// Loads the Vulkan driver on a worker thread: the loader reads the driver
// manifests and loads the driver library, which can cost more than the rest of
// start-up before the window together, so start-up overlaps it with its other
// work. Only the first call starts the load. A driver that cannot load is left
// for the instance creation to report.
void StartVulkanDriverLoad();

// Returns once a started load has finished (at once when none was started).
// Called before the calling thread's first other use of Vulkan; a process that
// ends through a normal exit also waits for it, so the loader is never torn
// down under the worker.
void FinishVulkanDriverLoad();

// Stores copies of the instance extensions the window system needs, replacing
// an earlier list; used when the instance is created.
void SetRequiredInstanceExtensions(const char* const* names, uint32_t count);

// Creates the instance on the first call (Vulkan 1.2, the stored extensions,
// the validation layer when XBE_VK_DEBUG is set) and returns it; later calls
// return the same. Null after logging "vulkan: vkCreateInstance failed".
VkInstance GetOrCreateVulkanInstance();

// Adopts the instance and the window surface the shell created.
void SetVulkanInstanceAndSurface(VkInstance instance, VkSurfaceKHR surface);

// The one record; never null.
OverlayVulkanContext* GetOverlayVulkanContext();

}  // namespace gpu
