#pragma once
// The one table through which the back end makes every Vulkan call. It starts
// out pointing at the loader's entry points; tests replace single entries to
// make a call fail (an allocation, a submit, an out-of-date swapchain, a lost
// device) and restore the table afterwards. Entries are read on the thread
// that makes the call; a test changes them only while no back end is running.
#include <vulkan/vulkan.h>

namespace gpu {

#define KESTREL_VK_FUNCTIONS(X)                                                                    \
  X(EnumerateInstanceExtensionProperties) X(EnumerateInstanceLayerProperties) X(CreateInstance)   \
  X(DestroyInstance) X(GetInstanceProcAddr) X(EnumeratePhysicalDevices)                          \
  X(GetPhysicalDeviceProperties) X(GetPhysicalDeviceFeatures)                                     \
  X(GetPhysicalDeviceQueueFamilyProperties) X(GetPhysicalDeviceFormatProperties)                 \
  X(GetPhysicalDeviceMemoryProperties) X(GetPhysicalDeviceSurfaceSupportKHR)                     \
  X(GetPhysicalDeviceSurfaceCapabilitiesKHR) X(GetPhysicalDeviceSurfaceFormatsKHR)               \
  X(GetPhysicalDeviceSurfacePresentModesKHR) X(DestroySurfaceKHR) X(CreateDevice)                \
  X(DestroyDevice) X(GetDeviceQueue) X(DeviceWaitIdle) X(QueueWaitIdle) X(QueueSubmit)           \
  X(CreateQueryPool) X(DestroyQueryPool) X(GetQueryPoolResults) X(CmdResetQueryPool)              \
  X(CmdWriteTimestamp) X(CreateDescriptorSetLayout) X(DestroyDescriptorSetLayout)                \
  X(CreatePipelineLayout) X(DestroyPipelineLayout) X(CreateCommandPool) X(DestroyCommandPool)    \
  X(AllocateCommandBuffers) X(ResetCommandBuffer) X(BeginCommandBuffer) X(EndCommandBuffer)       \
  X(CreateFence) X(DestroyFence) X(ResetFences) X(WaitForFences) X(CreateSemaphore)               \
  X(DestroySemaphore) X(CreateDescriptorPool) X(DestroyDescriptorPool) X(ResetDescriptorPool)     \
  X(AllocateDescriptorSets) X(UpdateDescriptorSets) X(CreateBuffer) X(DestroyBuffer)              \
  X(GetBufferMemoryRequirements) X(AllocateMemory) X(FreeMemory) X(BindBufferMemory) X(MapMemory) \
  X(UnmapMemory) X(FlushMappedMemoryRanges) X(InvalidateMappedMemoryRanges) X(CreateImage)        \
  X(DestroyImage) X(GetImageMemoryRequirements) X(BindImageMemory) X(CreateImageView)             \
  X(DestroyImageView) X(CmdPipelineBarrier) X(CmdClearColorImage) X(CmdCopyImageToBuffer)         \
  X(CmdCopyBufferToImage) X(CreateSampler) X(DestroySampler) X(CreateRenderPass)                  \
  X(DestroyRenderPass) X(CreateFramebuffer) X(DestroyFramebuffer) X(CreateSwapchainKHR)           \
  X(DestroySwapchainKHR) X(GetSwapchainImagesKHR) X(AcquireNextImageKHR) X(QueuePresentKHR)       \
  X(CreatePipelineCache) X(DestroyPipelineCache) X(GetPipelineCacheData)                          \
  X(CreateGraphicsPipelines) X(DestroyPipeline) X(CreateShaderModule) X(DestroyShaderModule)      \
  X(CmdBeginRenderPass) X(CmdEndRenderPass) X(CmdBindPipeline) X(CmdBindDescriptorSets)           \
  X(CmdSetViewport) X(CmdSetScissor) X(CmdDraw) X(CmdClearDepthStencilImage) X(CmdClearAttachments)   \
  X(CmdCopyImage) X(GetFenceStatus) X(CmdBindVertexBuffers) X(CmdBindIndexBuffer)        \
  X(CmdDrawIndexed) X(CmdSetBlendConstants) X(EnumerateDeviceExtensionProperties)

struct VulkanFunctions {
#define KESTREL_VK_MEMBER(name) PFN_vk##name name = vk##name;
  KESTREL_VK_FUNCTIONS(KESTREL_VK_MEMBER)
#undef KESTREL_VK_MEMBER
};

// The process-wide table; never null.
VulkanFunctions& Vk();

// Puts every entry back to the loader's function.
void ResetVulkanFunctions();

}  // namespace gpu
