/*
 * Brings the back end up from instance to ready state: it picks a GPU and queue family, makes the
 * device, then the output, layouts, segments, default textures and caches. Init fixes the order,
 * because later steps use handles and properties stored in members by earlier ones. Without a
 * surface the output is an offscreen image instead of a swapchain. Failures in the early steps
 * abort Init, while optional objects such as the query pool, pipeline cache and overlay pool are
 * left null and start-up goes on.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/vulkan/PipelineCacheFile.h"
#include "gpu/vulkan/Instance.h"
#include "gpu/vulkan/VulkanChoices.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {

VulkanBackend::VulkanBackend() = default;

// Init returns early on failure without releasing what it has made, so release is left to
// Shutdown, which also runs here for a partly built back end.
VulkanBackend::~VulkanBackend() { Shutdown(); }

std::unique_ptr<Backend> CreateVulkanBackend() { return std::make_unique<VulkanBackend>(); }

// An override of zero or below counts as none.
bool VulkanBackend::HasAspectOverride() { return app::AspectOverride() > 0.0f; }

// Submits the current segment with no semaphores attached.
void VulkanBackend::Flush() { SubmitSegment(true, VK_NULL_HANDLE, VK_NULL_HANDLE); }

// Returns false as soon as a required step fails. The sizes are stored first because CreateOutput
// and the render scale are worked out from them.
bool VulkanBackend::Init(uint32_t width, uint32_t height) {
  guestWidth_ = width;
  guestHeight_ = height;
  GetVulkanInstanceAndSurface(instance_, surface_);
  // An instance that already exists is reused together with its surface. Otherwise one is created
  // and the pair is fetched again. surface_ may still be null afterwards, which selects offscreen
  // output.
  if (!instance_) {
    GetOrCreateVulkanInstance();
    GetVulkanInstanceAndSurface(instance_, surface_);
  }
  if (!instance_) return false;
  if (!SelectPhysicalDevice()) return false;
  if (!CreateLogicalDevice()) return false;
  // CreateImage picks its memory type from this copy, so it has to be filled before CreateOutput
  // makes the first image.
  Vk().GetPhysicalDeviceMemoryProperties(physical_, &memoryProperties_);
  // Zero valid bits means the queue family cannot write timestamps, so no pool is made even when
  // tracing is asked for. Six queries at two per segment cover three segments.
  if (timestampValidBits_ != 0 && std::getenv("XBE_RENDER_TRACE")) {
    VkQueryPoolCreateInfo qi{};
    qi.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 6;  // begin and end of each segment
    if (Vk().CreateQueryPool(device_, &qi, nullptr, &timestampPool_) != VK_SUCCESS) timestampPool_ = VK_NULL_HANDLE;
  }
  // The choice is made from the optimal-tiling features of each format asked about, because
  // CreateImage uses that tiling.
  depthFormat_ = ChooseDepthFormat([this](VkFormat f) {
    VkFormatProperties props{};
    Vk().GetPhysicalDeviceFormatProperties(physical_, f, &props);
    return props.optimalTilingFeatures;
  });
  if (!CreateOutput()) return false;
  if (!CreateLayouts()) return false;
  // Segments must exist before CreateDefaults, which records its clears into one. CreateDefaults
  // also needs the offscreen image from CreateOutput.
  if (!CreateSegments()) return false;
  if (!CreateDefaults()) return false;
  renderScale_ = app::RenderScaleFor(guestHeight_);
  horizontalScale_ = app::HorizontalScale();
  aspectOverride_ = app::AspectOverride();
  SetUpCacheFolder();
  VkPhysicalDeviceProperties props{};
  Vk().GetPhysicalDeviceProperties(physical_, &props);
  app::LogPrint(4, "Vulkan adapter: %s (vendor %04x device %04x, driver %u)", props.deviceName, props.vendorID,
                props.deviceID, props.driverVersion);
  CreateOverlayPool();
  // The probe records and submits commands, so it waits until the segments and the other objects
  // are in place.
  if (std::getenv("XBE_VK_AUDIT_DIR")) RunTransferProbe();
  // Loads the compiler module, which logs once why it failed if it does.
  const std::string shaders = ShaderCompilerSummary();
  app::LogPrint(1, "vulkan: %ux%u guest, %ux%u window, render scale %.3f, %s", guestWidth_, guestHeight_,
                outputWidth_, outputHeight_, double(renderScale_), shaders.c_str());
  return true;
}

// Gathers a candidate for each GPU and lets ChooseDevice rank them. The families, validBits and
// devices vectors share the candidates' index, so the chosen index reads the matching entry from
// each. The members are written after a device has been chosen, so a failure leaves them as they
// were.
bool VulkanBackend::SelectPhysicalDevice() {
  uint32_t count = 0;
  if (Vk().EnumeratePhysicalDevices(instance_, &count, nullptr) != VK_SUCCESS) count = 0;
  std::vector<VkPhysicalDevice> devices(count);
  // Only negative codes are errors. VK_INCOMPLETE is positive and means the list was cut short,
  // and the entries that were written are still usable. The resize below trims the vector to the
  // count actually returned.
  if (count && Vk().EnumeratePhysicalDevices(instance_, &count, devices.data()) < 0) count = 0;
  devices.resize(count);
  std::vector<DeviceCandidate> candidates(count);
  std::vector<uint32_t> families(count, 0);
  std::vector<uint32_t> validBits(count, 0);
  for (uint32_t d = 0; d < count; ++d) {
    VkPhysicalDeviceProperties props{};
    VkPhysicalDeviceFeatures features{};
    Vk().GetPhysicalDeviceProperties(devices[d], &props);
    Vk().GetPhysicalDeviceFeatures(devices[d], &features);
    candidates[d].type = props.deviceType;
    candidates[d].textureCompressionBC = features.textureCompressionBC;
    uint32_t familyCount = 0;
    Vk().GetPhysicalDeviceQueueFamilyProperties(devices[d], &familyCount, nullptr);
    std::vector<VkQueueFamilyProperties> fams(familyCount);
    Vk().GetPhysicalDeviceQueueFamilyProperties(devices[d], &familyCount, fams.data());
    // Takes the first graphics family that can also present to the surface. Without a surface, the
    // first graphics family will do. One family serves both uses, so a single queue is enough. If
    // none fits, hasUsableFamily is not set here and ChooseDevice can pass the GPU over.
    for (uint32_t f = 0; f < familyCount; ++f) {
      if (!(fams[f].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
      if (surface_) {
        VkBool32 present = VK_FALSE;
        if (Vk().GetPhysicalDeviceSurfaceSupportKHR(devices[d], f, surface_, &present) != VK_SUCCESS || !present)
          continue;
      }
      candidates[d].hasUsableFamily = true;
      families[d] = f;
      validBits[d] = fams[f].timestampValidBits;
      break;
    }
  }
  const int best = ChooseDevice(candidates);
  // A negative index means no candidate was acceptable, which includes an empty list.
  if (best < 0) {
    app::LogPrint(3, "vulkan: no physical device with a graphics queue");
    return false;
  }
  physical_ = devices[best];
  queueFamily_ = families[best];
  timestampValidBits_ = validBits[best];
  VkPhysicalDeviceProperties props{};
  Vk().GetPhysicalDeviceProperties(physical_, &props);
  timestampPeriod_ = props.limits.timestampPeriod;
  maxTargetSize_ = TargetSizeLimit(props.limits);
  return true;
}

// Creates the device with one queue from the chosen family. Optional features are copied from the
// supported set, because vkCreateDevice fails if asked for one the GPU lacks. caps_ keeps those
// that other code may need to test before relying on them.
bool VulkanBackend::CreateLogicalDevice() {
  VkPhysicalDeviceFeatures supported{};
  Vk().GetPhysicalDeviceFeatures(physical_, &supported);
  caps_.samplerAnisotropy = supported.samplerAnisotropy;
  caps_.fillModeNonSolid = supported.fillModeNonSolid;
  caps_.textureCompressionBC = supported.textureCompressionBC;
  VkPhysicalDeviceFeatures enabled{};
  enabled.depthClamp = supported.depthClamp;
  enabled.fillModeNonSolid = supported.fillModeNonSolid;
  enabled.samplerAnisotropy = supported.samplerAnisotropy;
  enabled.textureCompressionBC = supported.textureCompressionBC;
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qi{};
  qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qi.queueFamilyIndex = queueFamily_;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  std::vector<const char*> extensions;
  // Offscreen output needs no swapchain, so the extension is requested only when there is a
  // surface.
  if (surface_) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  // Generated vertex shaders write every output their pixel shaders might
  // read; relaxed interface matching lets a pixel shader read fewer.
  VkPhysicalDeviceMaintenance4Features maintenance4{};
  maintenance4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES;
  uint32_t extensionCount = 0;
  Vk().EnumerateDeviceExtensionProperties(physical_, nullptr, &extensionCount, nullptr);
  std::vector<VkExtensionProperties> available(extensionCount);
  if (extensionCount &&
      Vk().EnumerateDeviceExtensionProperties(physical_, nullptr, &extensionCount, available.data()) == VK_SUCCESS) {
    for (const VkExtensionProperties& e : available)
      if (std::strcmp(e.extensionName, VK_KHR_MAINTENANCE_4_EXTENSION_NAME) == 0) {
        // The extension name and the feature bit are set together: the feature structure is
        // chained below only if the extension is enabled. When it is absent, the device is created
        // without either.
        extensions.push_back(VK_KHR_MAINTENANCE_4_EXTENSION_NAME);
        maintenance4.maintenance4 = VK_TRUE;
      }
  }
  VkDeviceCreateInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  di.pNext = maintenance4.maintenance4 ? &maintenance4 : nullptr;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  di.enabledExtensionCount = uint32_t(extensions.size());
  di.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
  di.pEnabledFeatures = &enabled;
  if (Vk().CreateDevice(physical_, &di, nullptr, &device_) != VK_SUCCESS || !device_) {
    device_ = VK_NULL_HANDLE;
    app::LogPrint(3, "vulkan: vkCreateDevice failed");
    return false;
  }
  // Index 0 is the sole valid one, as one queue was requested.
  Vk().GetDeviceQueue(device_, queueFamily_, 0, &queue_);
  return true;
}

// With a surface this is the swapchain's result. Otherwise the offscreen image stands in for it
// and the window, present and swap sizes all equal the guest size: a 640x480 guest gets 640x480
// for each. Offscreen failures do not stop Init.
bool VulkanBackend::CreateOutput() {
  if (surface_) return CreateSwapchain();
  outputWidth_ = presentWidth_ = swapWidth_ = guestWidth_;
  outputHeight_ = presentHeight_ = swapHeight_ = guestHeight_;
  colourFormat_ = VK_FORMAT_B8G8R8A8_UNORM;
  presentRenderPass_ = GetRenderPass(VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_UNDEFINED, true, false);
  // Transfer destination too: the image is cleared once before its first use.
  CreateImage(offscreen_, guestWidth_, guestHeight_, VK_FORMAT_B8G8R8A8_UNORM,
              VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
              VK_IMAGE_ASPECT_COLOR_BIT, 1, VK_IMAGE_TYPE_2D, 1);
  if (!presentRenderPass_ || !offscreen_.image) return true;  // presents draw nothing
  VkFramebufferCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fi.renderPass = presentRenderPass_;
  fi.attachmentCount = 1;
  // The attachment must match the render pass in format and sample count, which holds because both
  // use the same BGRA format and one sample.
  fi.pAttachments = &offscreen_.view;
  fi.width = offscreen_.width;
  fi.height = offscreen_.height;
  fi.layers = 1;
  if (Vk().CreateFramebuffer(device_, &fi, nullptr, &offscreenFramebuffer_) != VK_SUCCESS)
    offscreenFramebuffer_ = VK_NULL_HANDLE;
  return true;
}

// One set layout and one pipeline layout, built for both shader stages. Bindings 0 and 1 are
// uniform buffers, 2 to 5 combined image samplers and 6 to 9 plain samplers. Shaders and
// descriptor writes have to follow this numbering.
bool VulkanBackend::CreateLayouts() {
  VkDescriptorSetLayoutBinding bindings[10]{};
  for (uint32_t b = 0; b < 10; ++b) {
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
  if (Vk().CreateDescriptorSetLayout(device_, &li, nullptr, &setLayout_) != VK_SUCCESS) {
    setLayout_ = VK_NULL_HANDLE;
    app::LogPrint(3, "vulkan: vkCreateDescriptorSetLayout failed");
    return false;
  }
  VkPipelineLayoutCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pi.setLayoutCount = 1;
  pi.pSetLayouts = &setLayout_;
  if (Vk().CreatePipelineLayout(device_, &pi, nullptr, &pipelineLayout_) != VK_SUCCESS) {
    pipelineLayout_ = VK_NULL_HANDLE;
    app::LogPrint(3, "vulkan: vkCreatePipelineLayout failed");
    return false;
  }
  return true;
}

// Makes the fallback texture, the default sampler and the gamma table. The clears are recorded
// here but not submitted. A resource that could not be made is left null, and the result is still
// true.
bool VulkanBackend::CreateDefaults() {
  CreateImage(nullTexture_, 1, 1, VK_FORMAT_B8G8R8A8_UNORM,
              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1,
              VK_IMAGE_TYPE_2D, 1);
  const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0,
                                    VK_REMAINING_ARRAY_LAYERS};
  // All four components are zero, so alpha is zero as well.
  const VkClearColorValue black{};
  if (nullTexture_.image) {
    // The first transition opens the segment that the clear is then recorded into, so the clear
    // must follow it. The second makes the texture ready for sampling.
    TransitionImage(nullTexture_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    Vk().CmdClearColorImage(CurrentSegment().commandBuffer, nullTexture_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            &black, 1, &all);
    TransitionImage(nullTexture_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
  // The offscreen output is drawn by a pass that loads it in the attachment
  // layout, so it starts cleared and in that layout rather than undefined.
  if (offscreen_.image) {
    TransitionImage(offscreen_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    Vk().CmdClearColorImage(CurrentSegment().commandBuffer, offscreen_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                            &black, 1, &all);
    TransitionImage(offscreen_, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  }
  // The zeroed fields are meaningful: nearest filtering, repeat addressing and a maximum LOD of 0,
  // so sampling stays on the base mip.
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  if (Vk().CreateSampler(device_, &si, nullptr, &defaultSampler_) != VK_SUCCESS) defaultSampler_ = VK_NULL_HANDLE;
  CreateImage(gammaLut_, 256, 1, VK_FORMAT_B8G8R8A8_UNORM,
              VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 1,
              VK_IMAGE_TYPE_2D, 1);
  // An identity ramp in three runs of 256 entries: value 128 sits at indices 128, 384 and 640. The
  // texture has no contents yet, and the flag marks the ramp as changed.
  for (int i = 0; i < 256; ++i) gammaRamp_[i] = gammaRamp_[256 + i] = gammaRamp_[512 + i] = uint8_t(i);
  gammaChanged_ = true;
  return true;
}

// Keeps shader and pipeline caches in a folder named after the GPU's vendor, device, driver
// version and cache UUID, so data from different drivers or adapters does not mix. Needs the
// device and physical device.
void VulkanBackend::SetUpCacheFolder() {
  VkPhysicalDeviceProperties props{};
  Vk().GetPhysicalDeviceProperties(physical_, &props);
  gpuId_ = FormatGpuId(props.vendorID, props.deviceID, props.driverVersion, props.pipelineCacheUUID);
  const std::filesystem::path base = app::UserdataDirectory() / "cache";
  cacheFolder_ = base / gpuId_;
  SetShaderCacheDir(base, gpuId_);
  pipelineCachePath_ = cacheFolder_ / "pipeline.bin";
  const std::string data = LoadPipelineCacheData(pipelineCachePath_, PipelineCacheDeviceOf(props));
  VkPipelineCacheCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
  // Empty data simply starts an empty cache. If creation fails the handle is null, which Vulkan
  // accepts when pipelines are created; they are then built without a cache.
  ci.initialDataSize = data.size();
  ci.pInitialData = data.empty() ? nullptr : data.data();
  if (Vk().CreatePipelineCache(device_, &ci, nullptr, &pipelineCache_) != VK_SUCCESS)
    pipelineCache_ = VK_NULL_HANDLE;
}

void VulkanBackend::CreateOverlayPool() {
  VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1024},
                                   {VK_DESCRIPTOR_TYPE_SAMPLER, 1024}};
  VkDescriptorPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  // Lets sets be freed one at a time instead of by resetting the whole pool. The pool is exhausted
  // at 1024 sets, or sooner if sets use several descriptors of one type.
  pi.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  pi.maxSets = 1024;
  pi.poolSizeCount = 2;
  pi.pPoolSizes = sizes;
  if (Vk().CreateDescriptorPool(device_, &pi, nullptr, &overlayPool_) != VK_SUCCESS) overlayPool_ = VK_NULL_HANDLE;
  // Runs after the pool handle has its final value, null included.
  PublishOverlayContext();
}

// Checks the path from clear through copy to readback with a known colour on an 8x8 image, and
// logs the outcome. A failure does not affect Init.
void VulkanBackend::RunTransferProbe() {
  ImageRes probe;
  CreateImage(probe, 8, 8, VK_FORMAT_B8G8R8A8_UNORM,
              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
              VK_IMAGE_ASPECT_COLOR_BIT, 1, VK_IMAGE_TYPE_2D, 1);
  if (!probe.image) {
    app::LogPrint(4, "vk-audit: transfer probe image allocation failed");
    return;
  }
  TransitionImage(probe, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  VkClearColorValue colour{};
  // Multiples of 1/255 convert exactly to bytes: red 17 is 0x11, green 34 is 0x22 and blue 51 is
  // 0x33. In BGRA memory order a pixel therefore reads 33 22 11 FF.
  colour.float32[0] = 17.0f / 255.0f;
  colour.float32[1] = 34.0f / 255.0f;
  colour.float32[2] = 51.0f / 255.0f;
  colour.float32[3] = 1.0f;
  const VkImageSubresourceRange all{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  Vk().CmdClearColorImage(CurrentSegment().commandBuffer, probe.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour,
                          1, &all);
  std::vector<uint8_t> pixels;
  // The clear above is still unsubmitted at this point. ReadImageToHost adds its transition and
  // copy behind it and submits them.
  const bool read = ReadImageToHost(probe, pixels);
  bool pass = read && pixels.size() == 8 * 8 * 4;
  // Stops at the first wrong pixel. A failed or short read has already cleared pass, so the loop
  // does not run.
  for (size_t i = 0; pass && i + 3 < pixels.size(); i += 4)
    pass = pixels[i] == 0x33 && pixels[i + 1] == 0x22 && pixels[i + 2] == 0x11 && pixels[i + 3] == 0xFF;
  // Stays zero when nothing was read, so the log line prints 00 for each byte.
  uint8_t first[4] = {};
  for (size_t i = 0; i < 4 && i < pixels.size(); ++i) first[i] = pixels[i];
  app::LogPrint(4, "vk-audit: clear/copy/readback %s, first BGRA %02X %02X %02X %02X", pass ? "PASS" : "FAIL",
                first[0], first[1], first[2], first[3]);
  DestroyImage(probe);
}

}  // namespace gpu
