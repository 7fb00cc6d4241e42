/*
 * Runs shader draws on a software Vulkan device and hands back the resulting pixels. Create builds
 * an Impl and calls Init, which sets up the validated instance, a CPU device, a command pool and
 * the pipeline layout that last as long as the lab. The Make functions create the objects of a
 * single draw and push a matching destroyer onto the cleanup list. Run performs a draw, waits for
 * the device and then empties that list in reverse, so nothing made for one draw reaches the next.
 */
#include "tests/gpu/lab/ShaderLab.h"

#include <vulkan/vulkan.h>

#include <cstdlib>
#include <cstring>

#include "tests/gpu/lab/ShaderLabImpl.h"

namespace lab {

namespace {

// Used only when the environment does not already name a driver.
constexpr const char* kLavapipeIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

}  // namespace

// Each step needs the handles of the one before: instance, messenger, physical device, device,
// pool, layouts. The first failure sets the error and returns false, leaving the handles made so
// far in the members.
bool ShaderLab::Impl::Init(std::string& error) {
  uint32_t layerCount = 0;
  vkEnumerateInstanceLayerProperties(&layerCount, nullptr);
  std::vector<VkLayerProperties> layers(layerCount);
  vkEnumerateInstanceLayerProperties(&layerCount, layers.data());
  bool haveValidation = false;
  for (const auto& l : layers) haveValidation |= std::strcmp(l.layerName, kValidationLayer) == 0;
  // Missing validation is a hard failure, because a lab without it would report no messages and
  // look correct.
  if (!haveValidation) {
    error = "the validation layer is not installed";
    return false;
  }
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "kestrel-shader-lab";
  app.apiVersion = VK_API_VERSION_1_2;
  const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
  VkDebugUtilsMessengerCreateInfoEXT messengerInfo = MessengerInfo();
  VkInstanceCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  // Chaining the messenger settings here also reports problems found while the instance itself is
  // created or destroyed, when no messenger object exists.
  ci.pNext = &messengerInfo;
  ci.pApplicationInfo = &app;
  ci.enabledLayerCount = 1;
  ci.ppEnabledLayerNames = &kValidationLayer;
  ci.enabledExtensionCount = 1;
  ci.ppEnabledExtensionNames = extensions;
  VkResult r = vkCreateInstance(&ci, nullptr, &instance);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateInstance", r)), false;
  // An extension entry point has to be looked up through the instance, and the lookup gives null
  // if it is not available.
  auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
      vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
  if (!create || create(instance, &messengerInfo, nullptr, &messenger) != VK_SUCCESS)
    return (error = "vkCreateDebugUtilsMessengerEXT failed"), false;

  uint32_t count = 0;
  vkEnumeratePhysicalDevices(instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(instance, &count, devices.data());
  // Takes the first CPU device that has a graphics queue family; hardware devices are passed over
  // even when they are listed first.
  for (VkPhysicalDevice d : devices) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(d, &props);
    if (props.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(d, &families, nullptr);
    std::vector<VkQueueFamilyProperties> fams(families);
    vkGetPhysicalDeviceQueueFamilyProperties(d, &families, fams.data());
    for (uint32_t f = 0; f < families; ++f) {
      if (fams[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        physical = d;
        family = f;
        deviceName = props.deviceName;
        break;
      }
    }
    // The break above leaves only the family loop, so this one is needed to keep a later device
    // from replacing the choice.
    if (physical) break;
  }
  if (!physical) return (error = "no CPU (lavapipe) device with a graphics queue"), false;
  // Kept for MemoryType, which the buffer and image helpers call for each allocation.
  vkGetPhysicalDeviceMemoryProperties(physical, &memory);

  float priority = 1.0f;
  VkDeviceQueueCreateInfo qi{};
  qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qi.queueFamilyIndex = family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  VkDeviceCreateInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  // No device extensions or optional features are requested, so shaders and draws must manage with
  // the core ones.
  r = vkCreateDevice(physical, &di, nullptr, &device);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateDevice", r)), false;
  vkGetDeviceQueue(device, family, 0, &queue);

  VkCommandPoolCreateInfo pi{};

  pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Lets a single command buffer be reset and recorded again without resetting the whole pool.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = family;
  r = vkCreateCommandPool(device, &pi, nullptr, &pool);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateCommandPool", r)), false;

  // The back end's one descriptor set layout.
  VkDescriptorSetLayoutBinding bindings[10];
  // Bindings 0-1 are uniform buffers, 2-5 combined image samplers and 6-9 separate samplers,
  // enough for the two constant blocks, four textures and four samplers of the reference shaders.
  // The SPIR-V must use the same numbers, and both stages can see all ten.
  for (uint32_t b = 0; b < 10; ++b) {
    bindings[b] = {};
    bindings[b].binding = b;
    bindings[b].descriptorCount = 1;
    bindings[b].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    bindings[b].descriptorType = b < 2   ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                                 : b < 6 ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                         : VK_DESCRIPTOR_TYPE_SAMPLER;
  }
  VkDescriptorSetLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  li.bindingCount = 10;
  li.pBindings = bindings;
  r = vkCreateDescriptorSetLayout(device, &li, nullptr, &setLayout);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateDescriptorSetLayout", r)), false;
  VkPipelineLayoutCreateInfo pli{};
  pli.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &setLayout;
  r = vkCreatePipelineLayout(device, &pli, nullptr, &pipelineLayout);
  if (r != VK_SUCCESS) return (error = Failed("vkCreatePipelineLayout", r)), false;
  return true;
}

// Returns the first memory type that the resource allows and that has all the wanted flags. With
// bits 0b110 type 0 is skipped even if its flags fit. Flags of 0 accept any allowed type, and
// UINT32_MAX means none was found.
uint32_t ShaderLab::Impl::MemoryType(uint32_t bits, VkMemoryPropertyFlags flags) const {
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & flags) == flags) return i;
  return UINT32_MAX;
}

// Creates a zeroed buffer that stays mapped, so the caller can read or write it through the
// pointer. Buffer and pointer are valid until Run empties the cleanup list.
bool ShaderLab::Impl::MakeBuffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer, void*& mapped,
                                 std::string& error) {
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = size;
  bi.usage = usage;
  VkResult r = vkCreateBuffer(device, &bi, nullptr, &buffer);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateBuffer", r)), false;
  // The destroyer captures a copy of the handle, since the reference may name a caller's local
  // that is gone when the cleanup runs.
  VkBuffer b = buffer;
  cleanup.push_back([this, b] { vkDestroyBuffer(device, b, nullptr); });
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, buffer, &req);
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex =
      MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkDeviceMemory mem;
  r = vkAllocateMemory(device, &ai, nullptr, &mem);
  if (r != VK_SUCCESS) return (error = Failed("vkAllocateMemory", r)), false;
  // Registered straight after the allocation, so a failure in a later step still frees the memory.
  // Freeing it also ends the mapping.
  cleanup.push_back([this, mem] { vkFreeMemory(device, mem, nullptr); });
  vkBindBufferMemory(device, buffer, mem, 0);
  r = vkMapMemory(device, mem, 0, VK_WHOLE_SIZE, 0, &mapped);
  if (r != VK_SUCCESS) return (error = Failed("vkMapMemory", r)), false;
  std::memset(mapped, 0, size);
  return true;
}

// Creates a single-level image with its memory bound. Its contents start undefined, so it needs a
// layout transition before its first use.
bool ShaderLab::Impl::MakeImage(VkImageType type, VkFormat format, VkExtent3D extent, uint32_t layers,
                                VkImageUsageFlags usage, VkImage& image, std::string& error) {
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = type;
  ii.format = format;
  ii.extent = extent;
  ii.mipLevels = 1;
  ii.arrayLayers = layers;
  // Six layers are taken to mean a cube map, since a cube view may only be made of an image with
  // this flag.
  if (layers == 6) ii.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult r = vkCreateImage(device, &ii, nullptr, &image);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateImage", r)), false;
  VkImage img = image;
  cleanup.push_back([this, img] { vkDestroyImage(device, img, nullptr); });
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device, image, &req);
  VkMemoryAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = MemoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  // Device-local memory is a preference; without it any type the image allows will do.
  if (ai.memoryTypeIndex == UINT32_MAX) ai.memoryTypeIndex = MemoryType(req.memoryTypeBits, 0);
  VkDeviceMemory mem;
  r = vkAllocateMemory(device, &ai, nullptr, &mem);
  if (r != VK_SUCCESS) return (error = Failed("vkAllocateMemory", r)), false;
  cleanup.push_back([this, mem] { vkFreeMemory(device, mem, nullptr); });
  vkBindImageMemory(device, image, mem, 0);
  return true;
}

// The view covers mip level 0 and the array layers from 0 up to the given count, so a cube view
// needs 6 here.
bool ShaderLab::Impl::MakeView(VkImage image, VkImageViewType type, VkFormat format, VkImageAspectFlags aspect,
                               uint32_t layers, VkImageView& view, std::string& error) {
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = image;
  vi.viewType = type;
  vi.format = format;
  vi.subresourceRange = {aspect, 0, 1, 0, layers};
  VkResult r = vkCreateImageView(device, &vi, nullptr, &view);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateImageView", r)), false;
  VkImageView v = view;
  cleanup.push_back([this, v] { vkDestroyImageView(device, v, nullptr); });
  return true;
}

// One filter choice serves magnification and minification, and one address mode serves all three
// axes.
bool ShaderLab::Impl::MakeSampler(const LabSampler& s, VkSampler& sampler, std::string& error) {
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si.magFilter = si.minFilter = s.linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW =
      s.clamp ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
  si.compareEnable = s.compare ? VK_TRUE : VK_FALSE;
  // A comparing sampler passes where the reference is less than or equal to the stored depth,
  // which gives lit results for SampleCmpLevelZero in the shadow function. Without comparison the
  // operator is ignored.
  si.compareOp = s.compare ? VK_COMPARE_OP_LESS_OR_EQUAL : VK_COMPARE_OP_NEVER;
  VkResult r = vkCreateSampler(device, &si, nullptr, &sampler);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateSampler", r)), false;
  VkSampler smp = sampler;
  cleanup.push_back([this, smp] { vkDestroySampler(device, smp, nullptr); });
  return true;
}

bool ShaderLab::Impl::MakeShader(const std::vector<uint32_t>& words, VkShaderModule& module, std::string& error) {
  VkShaderModuleCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan wants the size in bytes, and a SPIR-V word has four.
  si.codeSize = words.size() * 4;
  si.pCode = words.data();
  VkResult r = vkCreateShaderModule(device, &si, nullptr, &module);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateShaderModule", r)), false;
  VkShaderModule m = module;
  cleanup.push_back([this, m] { vkDestroyShaderModule(device, m, nullptr); });
  return true;
}

}  // namespace lab

namespace lab {

// The driver variable is set before Init because the Vulkan loader reads it when the instance is
// created. The last argument, 0, keeps a value that is already set; Init then still insists on a
// CPU device. Returns null with the error filled in when Init fails.
std::unique_ptr<ShaderLab> ShaderLab::Create(std::string& error) {
  // Pins the software rasteriser so results do not depend on the machine.
  setenv("VK_ICD_FILENAMES", kLavapipeIcd, 0);
  auto impl = std::make_unique<Impl>();
  if (!impl->Init(error)) return nullptr;
  return std::unique_ptr<ShaderLab>(new ShaderLab(std::move(impl)));
}

ShaderLab::ShaderLab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defaulted here, where Impl is a complete type, as unique_ptr needs that to delete it.
ShaderLab::~ShaderLab() = default;

// The cleanup runs whether or not the draw succeeded, so an error halfway does not leak into the
// next call. Results must be in the image before this returns, because mapped buffers are freed
// here.
bool ShaderLab::Run(const LabDraw& draw, LabImage& image, std::string& error) {
  bool ok = impl_->RunDraw(draw, image, error);
  // Objects may not be destroyed while the device still uses them.
  vkDeviceWaitIdle(impl_->device);
  // Newest first, so views go before the images they were made from.
  for (auto it = impl_->cleanup.rbegin(); it != impl_->cleanup.rend(); ++it) (*it)();
  impl_->cleanup.clear();
  return ok;
}

std::vector<std::string> ShaderLab::ValidationMessages() const {
  // Copies the list under the lock, so the caller's vector is not affected by later messages.
  std::lock_guard<std::mutex> lock(impl_->messagesMutex);
  return impl_->messages;
}

std::vector<std::string> ShaderLab::PerformanceMessages() const {
  std::lock_guard<std::mutex> lock(impl_->messagesMutex);
  return impl_->performanceMessages;
}

std::string ShaderLab::DeviceName() const { return impl_->deviceName; }

// Reads a pixel of four floats, 16 bytes, from tightly packed rows: with a width of 5, pixel (2,
// 1) is number 7 and starts at byte 112. The coordinates are not checked and must lie inside the
// image. Copying avoids any demand on the alignment of the bytes.
std::array<float, 4> LabImage::Float4At(uint32_t x, uint32_t y) const {
  std::array<float, 4> v{};
  std::memcpy(v.data(), bytes.data() + (size_t(y) * width + x) * 16, 16);
  return v;
}

// For images of 4 bytes per pixel stored as blue, green, red, alpha; the first and third bytes are
// swapped to return red first. Stored bytes 10, 20, 30, 255 come back as 30, 20, 10, 255.
std::array<uint8_t, 4> LabImage::Rgba8At(uint32_t x, uint32_t y) const {
  const uint8_t* p = bytes.data() + (size_t(y) * width + x) * 4;
  return {p[2], p[1], p[0], p[3]};
}

}  // namespace lab
