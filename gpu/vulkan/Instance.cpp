/*
 * Creates, records and destroys the one Vulkan instance of the process, with the window surface
 * and optional validation messages beside it. The extension list has to be stored before
 * GetOrCreateVulkanInstance, which reads it only when it creates an instance.
 * SetVulkanInstanceAndSurface then records the handles and mirrors them into the overlay record,
 * and teardown clears both copies. One mutex covers these steps, while the validation callback
 * touches only an atomic counter and the log.
 */
#include "gpu/vulkan/Instance.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/services/Log.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {
namespace {

// The extension names are owned copies and outlive DestroyVulkanInstance, so a later instance is
// created with the same list.
struct InstanceState {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  std::vector<std::string> extensions;
};

InstanceState& State() {  // under VulkanInstanceMutex
  static InstanceState state;
  return state;
}
// Reset in place and never reallocated, because GetOverlayVulkanContext hands out its address.
OverlayVulkanContext g_overlay;
// Atomic rather than under the mutex: the callback can run on whichever thread makes a Vulkan
// call, even inside vkCreateInstance while GetOrCreateVulkanInstance holds that mutex, and locking
// it again would deadlock.
std::atomic<uint64_t> g_validationMessages{0};

// The environment is read once, so changing the variable after the first call has no effect.
bool ValidationRequested() {
  static const bool requested = std::getenv("XBE_VK_DEBUG") != nullptr;
  return requested;
}

bool LoaderHasExtension(const char* name) {
  uint32_t count = 0;
  if (Vk().EnumerateInstanceExtensionProperties(nullptr, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> list(count);
  // Only negative results are errors. VK_INCOMPLETE is positive and still leaves usable entries,
  // with count lowered or kept to the number written, so the loop stays inside the list.
  if (Vk().EnumerateInstanceExtensionProperties(nullptr, &count, list.data()) < 0) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (std::strcmp(list[i].extensionName, name) == 0) return true;
  return false;
}

bool LoaderHasLayer(const char* name) {
  uint32_t count = 0;
  if (Vk().EnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkLayerProperties> list(count);
  if (Vk().EnumerateInstanceLayerProperties(&count, list.data()) < 0) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (std::strcmp(list[i].layerName, name) == 0) return true;
  return false;
}

// Keeps a name from being listed twice when the window system has already asked for it.
void AddOnce(std::vector<std::string>& list, const char* name) {
  for (const std::string& s : list)
    if (s == name) return;
  list.emplace_back(name);
}

// Used twice by GetOrCreateVulkanInstance: chained into instance creation, then to create the
// lasting messenger.
VkDebugUtilsMessengerCreateInfoEXT MessengerInfo() {
  VkDebugUtilsMessengerCreateInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  info.messageSeverity = 0x1100;  // warning and error
  info.messageType = 0x7;         // general, validation, performance
  info.pfnUserCallback = VulkanValidationCallback;
  return info;
}

// Its destructor waits for the worker, so a normal exit does not unload the
// loader under it.
std::future<void>& DriverLoad() {
  static std::future<void> load;
  return load;
}

}  // namespace

void StartVulkanDriverLoad() {
  static std::once_flag once;
  // The exception is caught inside the callable, so call_once counts the attempt as done; if it
  // escaped, the flag would stay unset and a later call would try again.
  std::call_once(once, [] {
    try {
      // Enumerating the instance extensions makes the loader load every driver.
      DriverLoad() = std::async(std::launch::async, [] {
        uint32_t count = 0;
        Vk().EnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
      });
    } catch (const std::system_error&) {
      // No worker: the driver loads when first used.
    }
  });
}

void FinishVulkanDriverLoad() {
  // The future is invalid when no load was started or no worker could be made. Waiting, unlike
  // get(), leaves it valid, so this can be called repeatedly.
  if (DriverLoad().valid()) DriverLoad().wait();
}

std::mutex& VulkanInstanceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Null entries are skipped, and a null array just empties the list. An instance that already
// exists is not affected.
void SetRequiredInstanceExtensions(const char* const* names, uint32_t count) {
  std::lock_guard<std::mutex> lock(VulkanInstanceMutex());
  auto& list = State().extensions;
  list.clear();
  for (uint32_t i = 0; i < count; ++i)
    if (names && names[i]) list.emplace_back(names[i]);
}

VkInstance GetOrCreateVulkanInstance() {
  std::lock_guard<std::mutex> lock(VulkanInstanceMutex());
  InstanceState& state = State();
  // This also returns an instance adopted through SetVulkanInstanceAndSurface, which writes the
  // same field.
  if (state.instance) return state.instance;
  // Works on a copy, so the names added below do not pile up in the stored list.
  std::vector<std::string> names = state.extensions;
  AddOnce(names, VK_KHR_SURFACE_EXTENSION_NAME);
  if (LoaderHasExtension(VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME))
    AddOnce(names, VK_KHR_GET_PHYSICAL_DEVICE_PROPERTIES_2_EXTENSION_NAME);
  std::vector<const char*> layers;
  bool messenger = false;
  if (ValidationRequested()) {
    if (LoaderHasLayer("VK_LAYER_KHRONOS_validation")) {
      layers.push_back("VK_LAYER_KHRONOS_validation");
    } else {
      app::LogPrint(2, "vulkan: XBE_VK_DEBUG set but VK_LAYER_KHRONOS_validation is not available");
    }
    if (LoaderHasExtension(VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
      AddOnce(names, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
      // The messenger needs both the layer and the extension; with the extension alone it stays
      // off, though the extension is still enabled.
      messenger = !layers.empty();
    } else {
      app::LogPrint(2, "vulkan: XBE_VK_DEBUG set but VK_EXT_debug_utils is not available");
    }
  }
  std::vector<const char*> extensions;
  // These pointers refer to the strings in names, which must not change until CreateInstance has
  // returned.
  for (const std::string& name : names) extensions.push_back(name.c_str());
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "xbe-vantor";
  app.apiVersion = VK_API_VERSION_1_2;
  VkDebugUtilsMessengerCreateInfoEXT messengerInfo = MessengerInfo();
  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  // The chained description also reports what instance creation itself finds.
  info.pNext = messenger ? &messengerInfo : nullptr;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = uint32_t(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.enabledLayerCount = uint32_t(layers.size());
  info.ppEnabledLayerNames = layers.data();
  VkInstance instance = VK_NULL_HANDLE;
  // Nothing has been stored yet at this point, so a failure leaves the state ready for another
  // attempt.
  if (Vk().CreateInstance(&info, nullptr, &instance) != VK_SUCCESS || !instance) {
    app::LogPrint(3, "vulkan: vkCreateInstance failed");
    return VK_NULL_HANDLE;
  }
  state.instance = instance;
  if (messenger) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        Vk().GetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    // A failed messenger does not fail the instance; the log line then shows a null messenger.
    if (!create || create(instance, &messengerInfo, nullptr, &state.messenger) != VK_SUCCESS)
      state.messenger = VK_NULL_HANDLE;
    app::LogPrint(1, "vulkan: XBE_VK_DEBUG validation layer + debug utils enabled (messenger %p)",
                  static_cast<void*>(state.messenger));
  }
  return state.instance;
}

void SetVulkanInstanceAndSurface(VkInstance instance, VkSurfaceKHR surface) {
  std::lock_guard<std::mutex> lock(VulkanInstanceMutex());
  State().instance = instance;
  State().surface = surface;
  g_overlay.instance = instance;
  g_overlay.surface = surface;
}

void GetVulkanInstanceAndSurface(VkInstance& instance, VkSurfaceKHR& surface) {
  std::lock_guard<std::mutex> lock(VulkanInstanceMutex());
  instance = State().instance;
  surface = State().surface;
}

// The instance stays recorded, since Vulkan requires the surface to be destroyed before its
// instance.
void ClearVulkanSurface() {
  std::lock_guard<std::mutex> lock(VulkanInstanceMutex());
  State().surface = VK_NULL_HANDLE;
  g_overlay.surface = VK_NULL_HANDLE;
}

void DestroyVulkanInstance(VkInstance instance) {
  std::lock_guard<std::mutex> lock(VulkanInstanceMutex());
  InstanceState& state = State();
  // A null or foreign handle, or a second call for the same instance, does nothing.
  if (!instance || state.instance != instance) return;
  // The messenger is a child of the instance, so it must go first, while its destroy function can
  // still be looked up.
  if (state.messenger) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        Vk().GetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, state.messenger, nullptr);
    state.messenger = VK_NULL_HANDLE;
  }
  Vk().DestroyInstance(instance, nullptr);
  state.instance = VK_NULL_HANDLE;
  state.surface = VK_NULL_HANDLE;
  // Clears the device and render pass too, so the shell no longer sees the record as ready.
  g_overlay = OverlayVulkanContext{};
}

OverlayVulkanContext* GetOverlayVulkanContext() { return &g_overlay; }

VKAPI_ATTR VkBool32 VKAPI_CALL VulkanValidationCallback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                        VkDebugUtilsMessageTypeFlagsEXT,
                                                        const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                        void*) {
  if (!data || !data->pMessage) return VK_FALSE;
  g_validationMessages.fetch_add(1);
  int level = 1;
  if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
    level = 3;
  else if (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
    level = 2;
  app::LogPrint(level, "vk-validation: %s", data->pMessage);
  // VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would ask for it to
  // be aborted.
  return VK_FALSE;
}

uint64_t VulkanValidationMessageCount() { return g_validationMessages.load(); }
void ResetVulkanValidationMessageCount() { g_validationMessages.store(0); }

}  // namespace gpu
