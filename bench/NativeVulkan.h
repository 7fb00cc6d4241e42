/*
 * Thin helpers over one Device, which CreateDevice fills first and DestroyDevice empties last.
 * Work goes through Begin, then recording into the device's command buffer, then SubmitAndWait;
 * with a single command buffer and fence, only one submission is in flight at a time. Most
 * creation helpers report failure as a null handle, and CreateBuffer and CreateImage may return a
 * partly filled struct. Whatever is made from the device has to be destroyed before DestroyDevice
 * runs.
 */
#pragma once
// The native baselines of the graphics benchmarks: plain Vulkan on the same
// driver, written as a small program would write it, with none of the back
// end's code. A device with one graphics queue, one command buffer and a
// fence; images, buffers and memory; a colour render pass and the two
// pipelines the baselines draw with (a coloured vertex stream, and one
// textured triangle). The shaders are compiled once with the compiler module
// the back end uses too; only their SPIR-V is shared.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/shaders/ShaderCompiler.h"

namespace nativevk {

// Plain handles with no destructor: a copy shares the same objects, and only one copy may be
// passed to DestroyDevice.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  // The queue and the command pool must both come from this family, or the command buffer could
  // not be submitted to the queue.
  uint32_t family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  // Filled once by CreateDevice and searched by each Allocate call.
  VkPhysicalDeviceMemoryProperties memory{};
};

// A Vulkan 1.2 instance with the given extensions; null on failure.
inline VkInstance CreateInstance(const std::vector<const char*>& extensions) {
  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "native baseline";
  app.apiVersion = VK_API_VERSION_1_2;
  VkInstanceCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  ii.pApplicationInfo = &app;
  ii.enabledExtensionCount = uint32_t(extensions.size());
  ii.ppEnabledExtensionNames = extensions.data();
  VkInstance instance = VK_NULL_HANDLE;
  return vkCreateInstance(&ii, nullptr, &instance) == VK_SUCCESS ? instance : VK_NULL_HANDLE;
}

// Instance with the given extensions, the first device with a graphics queue
// (with the swapchain extension when `swapchain`), a resettable command buffer
// and an unsignalled fence. False when any step fails.
inline bool CreateDevice(Device& d, const std::vector<const char*>& instanceExtensions, bool swapchain) {
  // A failure at any step leaves the handles made so far in d. DestroyDevice can still be called
  // on it, since it skips or passes on null handles.
  d.instance = CreateInstance(instanceExtensions);
  if (!d.instance) return false;
  // Asks for one device at most. When there are more, Vulkan returns VK_INCOMPLETE, which is not
  // an error, so the check below looks at the count and the handle instead of the result.
  uint32_t count = 1;
  vkEnumeratePhysicalDevices(d.instance, &count, &d.physical);
  if (count == 0 || !d.physical) return false;
  vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory);
  uint32_t families = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &families, nullptr);
  std::vector<VkQueueFamilyProperties> props(families);
  vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &families, props.data());
  // One past the last index stands for "no graphics family" until the loop finds one.
  d.family = families;
  for (uint32_t i = 0; i < families; ++i)
    if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      d.family = i;
      break;
    }
  if (d.family == families) return false;
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qi{};
  qi.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qi.queueFamilyIndex = d.family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  const char* swapchainName = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
  VkDeviceCreateInfo di{};
  di.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  // With a count of 0 the name array is ignored, so the pointer can be set in both cases.
  di.enabledExtensionCount = swapchain ? 1 : 0;
  di.ppEnabledExtensionNames = &swapchainName;
  if (vkCreateDevice(d.physical, &di, nullptr, &d.device) != VK_SUCCESS) return false;
  vkGetDeviceQueue(d.device, d.family, 0, &d.queue);
  VkCommandPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Begin resets the command buffer on its own, which Vulkan allows only for pools made with this
  // flag.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = d.family;
  if (vkCreateCommandPool(d.device, &pi, nullptr, &d.pool) != VK_SUCCESS) return false;
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = d.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  if (vkAllocateCommandBuffers(d.device, &ai, &d.commands) != VK_SUCCESS) return false;
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  return vkCreateFence(d.device, &fi, nullptr, &d.fence) == VK_SUCCESS;
}

// Frees what CreateDevice made (after a wait for the device).
inline void DestroyDevice(Device& d) {
  if (d.device) {
    // Nothing may be destroyed while the GPU still uses it. The order then runs from children to
    // parents: fence and pool, device, instance. The command buffer is freed together with its
    // pool.
    vkDeviceWaitIdle(d.device);
    vkDestroyFence(d.device, d.fence, nullptr);
    vkDestroyCommandPool(d.device, d.pool, nullptr);
    vkDestroyDevice(d.device, nullptr);
  }
  if (d.instance) vkDestroyInstance(d.instance, nullptr);
  // Clearing the handles makes a second call do nothing.
  d = Device{};
}

// Discards the previous recording and starts a new one. The command buffer must not be in use by
// the GPU, which holds after a successful SubmitAndWait because that waits for the fence. A
// recording is good for one submission, so each submit needs its own Begin.
inline void Begin(Device& d) {
  vkResetCommandBuffer(d.commands, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(d.commands, &bi);
}

// Ends the command buffer, submits it and waits for it.
inline bool SubmitAndWait(Device& d) {
  vkEndCommandBuffer(d.commands);
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &d.commands;
  // Returns before the wait, since a fence that was never submitted would not signal and the wait
  // has no time limit.
  if (vkQueueSubmit(d.queue, 1, &si, d.fence) != VK_SUCCESS) return false;
  const bool ok = vkWaitForFences(d.device, 1, &d.fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
  // The next submission needs an unsignalled fence.
  vkResetFences(d.device, 1, &d.fence);
  return ok;
}

// Takes the first memory type that the resource allows and that has all the requested flags. With
// memoryTypeBits 0b0110 and the flags present on types 0 and 2, type 0 is not allowed and type 1
// lacks the flags, so type 2 is chosen. The result is null when no type fits.
inline VkDeviceMemory Allocate(Device& d, const VkMemoryRequirements& need, VkMemoryPropertyFlags flags) {
  for (uint32_t i = 0; i < d.memory.memoryTypeCount; ++i) {
    if (!(need.memoryTypeBits & (1u << i)) || (d.memory.memoryTypes[i].propertyFlags & flags) != flags) continue;
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = need.size;
    ai.memoryTypeIndex = i;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    // A failed allocation is final; later types that would also fit are not tried.
    return vkAllocateMemory(d.device, &ai, nullptr, &memory) == VK_SUCCESS ? memory : VK_NULL_HANDLE;
  }
  return VK_NULL_HANDLE;
}

// A host-visible, coherent buffer, mapped for its whole life.
struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Set by the last step of CreateBuffer, so a non-null pointer means the whole buffer is usable.
  void* mapped = nullptr;
};

// Stops at the first failure and returns what exists by then; DestroyBuffer accepts such a partial
// buffer.
inline Buffer CreateBuffer(Device& d, VkDeviceSize size, VkBufferUsageFlags usage) {
  Buffer b;
  VkBufferCreateInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bi.size = size;
  bi.usage = usage;
  if (vkCreateBuffer(d.device, &bi, nullptr, &b.buffer) != VK_SUCCESS) return b;
  VkMemoryRequirements need;
  vkGetBufferMemoryRequirements(d.device, b.buffer, &need);
  // Coherent memory needs no explicit flush or invalidate around access through the mapping.
  b.memory = Allocate(d, need, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  if (b.memory && vkBindBufferMemory(d.device, b.buffer, b.memory, 0) == VK_SUCCESS)
    vkMapMemory(d.device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
  return b;
}

// Freeing the memory also ends the mapping, so pointers taken from it become invalid. The GPU must
// have finished with the buffer.
inline void DestroyBuffer(Device& d, Buffer& b) {
  vkDestroyBuffer(d.device, b.buffer, nullptr);
  vkFreeMemory(d.device, b.memory, nullptr);
  b = Buffer{};
}

// A device-local 2D image with a view of its single level.
struct Image {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // Made last by CreateImage, so a null view shows that some step failed.
  VkImageView view = VK_NULL_HANDLE;
};

inline VkImageView CreateView(Device& d, VkImage image, VkFormat format) {
  VkImageViewCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  // Colour only, mip level 0 and array layer 0; a depth format would need another aspect.
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  vkCreateImageView(d.device, &vi, nullptr, &view);
  return view;
}

inline Image CreateImage(Device& d, uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage) {
  Image im;
  VkImageCreateInfo ii{};
  ii.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {width, height, 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  // Optimal tiling has a layout private to the driver, so texels go in and out through copies or
  // rendering, not through a mapping.
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  // The contents are undefined at first. An image needs a Transition, or a render pass that starts
  // from UNDEFINED, before anything else uses it.
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (vkCreateImage(d.device, &ii, nullptr, &im.image) != VK_SUCCESS) return im;
  VkMemoryRequirements need;
  vkGetImageMemoryRequirements(d.device, im.image, &need);
  im.memory = Allocate(d, need, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (im.memory && vkBindImageMemory(d.device, im.image, im.memory, 0) == VK_SUCCESS)
    im.view = CreateView(d, im.image, format);
  return im;
}

// The view goes before its image and the image before the memory bound to it. Null handles are
// allowed, so a partly built image can be passed.
inline void DestroyImage(Device& d, Image& im) {
  vkDestroyImageView(d.device, im.view, nullptr);
  vkDestroyImage(d.device, im.image, nullptr);
  vkFreeMemory(d.device, im.memory, nullptr);
  im = Image{};
}

// A full-image layout change that orders everything before it.
inline void Transition(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  // Waiting on all commands with broad access masks suits any pair of layouts, at the price of
  // stalling more than a narrower barrier would. A `from` of UNDEFINED lets the driver drop the
  // old contents.
  b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  b.oldLayout = from;
  b.newLayout = to;
  // States that ownership does not move between queue families; a zero left here would name family
  // 0.
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
}

// One colour attachment, cleared at the start of the pass and left in
// `finalLayout`.
// Records a copy of a colour image (already in TRANSFER_SRC_OPTIMAL) into a
// host-visible buffer, then the barrier that makes it readable by the host.
inline void RecordCopyToHost(VkCommandBuffer cb, VkImage image, VkBuffer buffer, uint32_t w, uint32_t h) {
  // The row length and image height left at 0 mean tightly packed rows. With 4-byte pixels and w =
  // 640, pixel (10, 2) is at (2 * 640 + 10) * 4 = 5160, and the buffer must hold w * h * 4 bytes.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {w, h, 1};
  vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  // Waiting for the fence does not by itself make the copied bytes visible to the CPU, so this
  // barrier is needed before the mapping is read.
  VkMemoryBarrier toHost{};
  toHost.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0, nullptr, 0,
                       nullptr);
}

// The pass changes the layouts itself, from UNDEFINED to colour attachment and on to finalLayout,
// so the caller records no Transition for the image before it.
inline VkRenderPass CreateRenderPass(Device& d, VkFormat format, VkImageLayout finalLayout) {
  VkAttachmentDescription a{};
  a.format = format;
  a.samples = VK_SAMPLE_COUNT_1_BIT;
  a.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // Old contents may be dropped because the clear overwrites them.
  a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  a.finalLayout = finalLayout;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  // Holds back the first layout change and the clear until earlier colour output is done. Without
  // it, the layout change could start before a semaphore wait placed at that stage.
  VkSubpassDependency dep{};
  dep.srcSubpass = VK_SUBPASS_EXTERNAL;
  dep.dstSubpass = 0;
  dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  VkRenderPassCreateInfo ri{};
  ri.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  ri.attachmentCount = 1;
  ri.pAttachments = &a;
  ri.subpassCount = 1;
  ri.pSubpasses = &sub;
  ri.dependencyCount = 1;
  ri.pDependencies = &dep;
  VkRenderPass pass = VK_NULL_HANDLE;
  vkCreateRenderPass(d.device, &ri, nullptr, &pass);
  return pass;
}

// The framebuffer refers to the view without owning it, so the view must outlive it. w and h may
// not exceed the size of the image.
inline VkFramebuffer CreateFramebuffer(Device& d, VkRenderPass pass, VkImageView view, uint32_t w, uint32_t h) {
  VkFramebufferCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fi.renderPass = pass;
  fi.attachmentCount = 1;
  fi.pAttachments = &view;
  fi.width = w;
  fi.height = h;
  fi.layers = 1;
  VkFramebuffer fb = VK_NULL_HANDLE;
  vkCreateFramebuffer(d.device, &fi, nullptr, &fb);
  return fb;
}

// Compiles HLSL to SPIR-V for the pixel or the vertex stage. The entry point is "main", the name
// CreatePipeline asks for. Both a compile error and a failed module creation give null.
inline VkShaderModule CompileModule(Device& d, const std::string& hlsl, bool pixel) {
  std::vector<uint32_t> words;
  if (!gpu::CompileHlsl(hlsl, "main", pixel, words, nullptr)) return VK_NULL_HANDLE;
  VkShaderModuleCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan counts code in bytes, and each SPIR-V word has four.
  si.codeSize = words.size() * 4;
  si.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  vkCreateShaderModule(d.device, &si, nullptr, &module);
  return module;
}

// The fixed parts of a pipeline the baselines vary: the vertex stride (0: no
// vertex input), the cull mode and which winding faces front, and whether
// blending adds source and destination colours with the given factors.
struct PipelineShape {
  uint32_t stride = 0;
  VkCullModeFlags cull = VK_CULL_MODE_NONE;
  VkFrontFace front = VK_FRONT_FACE_CLOCKWISE;
  bool blend = false;
  // Used only when blend is set. These defaults then still replace the destination; ONE and ONE
  // would add the two colours.
  VkBlendFactor source = VK_BLEND_FACTOR_ONE, destination = VK_BLEND_FACTOR_ZERO;
};

// A triangle-list pipeline with dynamic viewport and scissor. With a stride
// the vertices are screen positions (float4) and a BGRA colour at offset 16.
inline VkPipeline CreatePipeline(Device& d, VkRenderPass pass, VkPipelineLayout layout, VkShaderModule vs,
                                 VkShaderModule ps, const PipelineShape& shape) {
  VkPipelineShaderStageCreateInfo stages[2] = {};
  stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = ps;
  stages[1].pName = "main";
  const VkVertexInputBindingDescription binding{0, shape.stride, VK_VERTEX_INPUT_RATE_VERTEX};
  // Four floats take 16 bytes, so the colour follows at offset 16 and a nonzero stride must be at
  // least 20. In BGRA order a little-endian 0xFFFF0000 is stored as 00 00 FF FF and reads as
  // opaque red.
  const VkVertexInputAttributeDescription attributes[2] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
                                                           {1, 0, VK_FORMAT_B8G8R8A8_UNORM, 16}};
  VkPipelineVertexInputStateCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  // With stride 0 the counts stay 0 and the vertex shader has to produce its positions from the
  // vertex index.
  if (shape.stride) {
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &binding;
    vi.vertexAttributeDescriptionCount = 2;
    vi.pVertexAttributeDescriptions = attributes;
  }
  VkPipelineInputAssemblyStateCreateInfo ia{};
  ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineViewportStateCreateInfo vp{};
  vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  // The counts are required even though the rectangles are dynamic and their pointers stay null.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineRasterizationStateCreateInfo rs{};
  rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = shape.cull;
  rs.frontFace = shape.front;
  // Must be 1.0 unless the device's wide-lines feature is enabled, even though only triangles are
  // drawn.
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{};
  ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = shape.blend ? VK_TRUE : VK_FALSE;
  // Alpha is blended with the same factors as colour.
  blend.srcColorBlendFactor = blend.srcAlphaBlendFactor = shape.source;
  blend.dstColorBlendFactor = blend.dstAlphaBlendFactor = shape.destination;
  blend.colorBlendOp = blend.alphaBlendOp = VK_BLEND_OP_ADD;
  // Writes all four channels; a mask left at 0 would make the draws leave no trace.
  blend.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  cb.attachmentCount = 1;
  cb.pAttachments = &blend;
  const VkDynamicState dynamic[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  ds.dynamicStateCount = 2;
  ds.pDynamicStates = dynamic;
  // No depth-stencil state is given, which is allowed because the render pass has no depth
  // attachment.
  VkGraphicsPipelineCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &vi;
  pi.pInputAssemblyState = &ia;
  pi.pViewportState = &vp;
  pi.pRasterizationState = &rs;
  pi.pMultisampleState = &ms;
  pi.pColorBlendState = &cb;
  pi.pDynamicState = &ds;
  pi.layout = layout;
  pi.renderPass = pass;
  VkPipeline pipeline = VK_NULL_HANDLE;
  vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline);
  return pipeline;
}

// Pipelines from CreatePipeline have no viewport or scissor of their own, so this must be recorded
// before the first draw after each Begin; dynamic state does not carry over between recordings.
inline void SetViewport(VkCommandBuffer cb, uint32_t w, uint32_t h) {
  // The height is positive, so y = -1 in clip space is the top row, as Vulkan defines it.
  const VkViewport viewport{0, 0, float(w), float(h), 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, {w, h}};
  vkCmdSetViewport(cb, 0, 1, &viewport);
  vkCmdSetScissor(cb, 0, 1, &scissor);
}

}  // namespace nativevk
