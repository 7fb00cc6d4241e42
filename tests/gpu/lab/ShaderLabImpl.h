/*
 * Keeps the Vulkan state behind the lab in one struct, split by lifetime. The instance, device,
 * queue, command pool and layouts last as long as the struct and are released by its destructor,
 * while the objects of a single run queue their release in cleanup. RunDraw builds a draw from the
 * Make helpers, which report failure by returning false with error set. Validation output arrives
 * separately, through a callback that files each message under a lock.
 */
#pragma once
// The lab's Vulkan objects, shared by its set-up and its draw.
#include <vulkan/vulkan.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/gpu/lab/ShaderLab.h"

namespace lab {

// A uniform buffer offset must be a multiple of the device's minimum alignment, which Vulkan
// allows to be at most 256; 3072 is 12 * 256. If VC changes size, this offset has to stay aligned.
inline constexpr VkDeviceSize kDrawConstantsOffset = 3072;  // VC first; 3072 is 256-aligned
inline constexpr VkDeviceSize kConstantBytes = 3072 + 2144;

// The result appears as its number, so a lost device in the submit reads "vkQueueSubmit failed:
// -4".
inline std::string Failed(const char* what, VkResult result) {
  return std::string(what) + " failed: " + std::to_string(static_cast<int>(result));
}

// Handles start out null so that the destructor can tell what exists and also works after a set-up
// that stopped halfway.
struct ShaderLab::Impl {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory{};
  std::string deviceName;
  // Mutable so that const readers can lock it too; the callback appends to both lists under it.
  mutable std::mutex messagesMutex;
  std::vector<std::string> messages;
  std::vector<std::string> performanceMessages;

  // Objects of one run, destroyed in reverse order when the run ends.
  std::vector<std::function<void()>> cleanup;

  // Children go before the device, and the device before the messenger, so complaints about
  // objects still alive at device destruction are still recorded. The entries of cleanup are not
  // run here; they use the device and must have run before.
  ~Impl() {
    if (device) vkDeviceWaitIdle(device);
    if (pipelineLayout) vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
    if (setLayout) vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
    if (pool) vkDestroyCommandPool(device, pool, nullptr);
    if (device) vkDestroyDevice(device, nullptr);
    if (messenger) {
      // An extension function, so its address is fetched from the instance, which must still
      // exist.
      auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
          vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
      if (destroy) destroy(instance, messenger, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
  }

  static VKAPI_ATTR VkBool32 VKAPI_CALL OnMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                  VkDebugUtilsMessageTypeFlagsEXT types,
                                                  const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::lock_guard<std::mutex> lock(self->messagesMutex);
    // Compares for equality, not for the bit: a message that carries both the performance and the
    // validation type counts as a real one.
    const bool performanceOnly = types == VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    (performanceOnly ? self->performanceMessages : self->messages)
        .push_back(data && data->pMessage ? data->pMessage : "(no message)");
    // VK_FALSE lets the Vulkan call that caused the message carry on.
    return VK_FALSE;
  }

  VkDebugUtilsMessengerCreateInfoEXT MessengerInfo() {
    VkDebugUtilsMessengerCreateInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = OnMessage;
    // The callback gets this raw pointer back, so the struct must stay at its address while the
    // messenger exists.
    info.pUserData = this;
    return info;
  }

  bool Init(std::string& error);
  uint32_t MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const;
  bool MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer, void*& mapped, std::string& error);
  // layers 6 makes a cube-compatible image.
  bool MakeImage(VkImageType type, VkFormat format, VkExtent3D extent, uint32_t layers, VkImageUsageFlags usage,
                 VkImage& image, std::string& error);
  bool MakeView(VkImage image, VkImageViewType type, VkFormat format, VkImageAspectFlags aspect, uint32_t layers,
                VkImageView& view, std::string& error);
  bool MakeSampler(const LabSampler& s, VkSampler& sampler, std::string& error);
  bool MakeShader(const std::vector<uint32_t>& words, VkShaderModule& module, std::string& error);
  // depth: the pass has a depth attachment, tested with compare and written
  // when depthWrite.
  bool MakePipeline(const LabDraw& draw, VkRenderPass pass, VkShaderModule vs, VkShaderModule ps,
                    VkPipeline& pipeline, std::string& error, bool depth = false,
                    VkCompareOp compare = VK_COMPARE_OP_ALWAYS, bool depthWrite = false);
  bool RunDraw(const LabDraw& draw, LabImage& image, std::string& error);
};

}  // namespace lab
