#include "gpu/vulkan/Instance.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/Log.h"

namespace gpu {
namespace {

std::mutex& InstanceMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<std::string>& RequiredExtensions() {
  static std::vector<std::string> names;
  return names;
}
VkInstance g_instance = VK_NULL_HANDLE;  // under InstanceMutex
OverlayVulkanContext g_overlay;

bool ValidationRequested() {
  static const bool requested = std::getenv("XBE_VK_DEBUG") != nullptr;
  return requested;
}

}  // namespace

void SetRequiredInstanceExtensions(const char* const* names, uint32_t count) {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  auto& list = RequiredExtensions();
  list.clear();
  for (uint32_t i = 0; i < count; ++i)
    if (names && names[i]) list.emplace_back(names[i]);
}

VkInstance GetOrCreateVulkanInstance() {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  if (g_instance) return g_instance;
  std::vector<const char*> extensions;
  for (const std::string& name : RequiredExtensions()) extensions.push_back(name.c_str());
  std::vector<const char*> layers;
  if (ValidationRequested()) {
    layers.push_back("VK_LAYER_KHRONOS_validation");
    extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  }
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "Kestrelmoor";
  app.applicationVersion = VK_MAKE_VERSION(0, 8, 0);
  app.pEngineName = "Kestrelmoor";
  app.apiVersion = VK_API_VERSION_1_2;
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = uint32_t(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.enabledLayerCount = uint32_t(layers.size());
  info.ppEnabledLayerNames = layers.data();
  VkInstance instance = VK_NULL_HANDLE;
  if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) {
    app::LogPrint(3, "vulkan: vkCreateInstance failed");
    return VK_NULL_HANDLE;
  }
  g_instance = instance;
  return g_instance;
}

void SetVulkanInstanceAndSurface(VkInstance instance, VkSurfaceKHR surface) {
  std::lock_guard<std::mutex> lock(InstanceMutex());
  g_instance = instance;
  g_overlay.instance = instance;
  g_overlay.surface = surface;
}

OverlayVulkanContext* GetOverlayVulkanContext() { return &g_overlay; }

}  // namespace gpu
