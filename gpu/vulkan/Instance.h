#pragma once
// The process-wide Vulkan instance and the window surface the shell hands to
// the GPU back end, the validation messenger, and the record through which the
// back end offers the shell its device for the Dear ImGui overlay renderer.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <mutex>

namespace gpu {

// Filled by the back end once its device and output exist; until then device
// and renderPass are null (the shell treats the record as ready when both are
// set). The shell reads it on the main thread.
struct OverlayVulkanContext {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queueFamily = 0;
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;  // room for 1024 sets
  VkPipelineCache pipelineCache = VK_NULL_HANDLE;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  uint32_t subpass = 0;
  uint32_t colorFormat = VK_FORMAT_B8G8R8A8_UNORM;
  uint32_t minImageCount = 0;
  uint32_t imageCount = 0;
  uint32_t sampleCount = 1;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
};

// Guards the instance, the adopted surface, the extension list, the messenger
// and the instance and surface fields of the overlay record. Never held while
// other Vulkan objects are created.
std::mutex& VulkanInstanceMutex();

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

// Creates the instance on the first call (Vulkan 1.2, the stored extensions
// plus surface and, when offered, physical-device-properties-2; validation and
// its messenger when XBE_VK_DEBUG is set to anything) and returns it; later
// calls return the same. Null after logging "vulkan: vkCreateInstance failed";
// the next call tries again.
VkInstance GetOrCreateVulkanInstance();

// Adopts the instance and the window surface the shell created.
void SetVulkanInstanceAndSurface(VkInstance instance, VkSurfaceKHR surface);

// The adopted instance and surface, read under the mutex (either may be null).
void GetVulkanInstanceAndSurface(VkInstance& instance, VkSurfaceKHR& surface);

// Teardown: forgets the adopted surface (the caller destroyed it).
void ClearVulkanSurface();

// Teardown: destroys the messenger and the instance when `instance` is the
// process-wide one, clears the record and resets the overlay record, so a back
// end made later creates a new instance.
void DestroyVulkanInstance(VkInstance instance);

// The one record; never null.
OverlayVulkanContext* GetOverlayVulkanContext();

// The debug-utils messenger callback: logs "vk-validation: %s" (level 3 for
// errors, 2 for warnings, 1 otherwise), counts the message, returns false.
VKAPI_ATTR VkBool32 VKAPI_CALL VulkanValidationCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT types,
                                                        const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                        void* user);

// Messages the callback received since start or the last reset (tests expect 0).
uint64_t VulkanValidationMessageCount();
void ResetVulkanValidationMessageCount();

}  // namespace gpu
