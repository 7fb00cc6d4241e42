/*
 * Measures how fast a minimal Vulkan program can draw and present on this machine. FramesPerSecond
 * is the whole run: it fills a Program through Start, calls Frame in a loop and hands everything
 * to Stop. The functions share that one Program, which owns the window, the device and the
 * per-frame objects. Frames are numbered by the caller, and the number picks one of two slots of
 * command buffer, fence and semaphore, so the numbers have to run on without gaps for the slots to
 * alternate. Start has to succeed before Frame or either wait is called, and Stop comes last.
 */
#pragma once
// The native baseline of the frame-rate benchmarks: a small program that
// opens a 640x480 SDL window and, every frame, clears, draws one textured
// triangle and presents through Vulkan on the same driver as ours, without
// vsync. It runs in the benchmark's own process, before ours, so both see the
// same machine.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/NativeVulkan.h"

namespace nativewindow {

// Vertices from their index; the texture read with the back end's register
// scheme (t0 at binding 2, s0 at binding 6, set 0).
inline constexpr const char* kVertexShader = R"(
struct Out { float4 position : SV_Position; float2 uv : TEXCOORD0; };
Out main(uint id : SV_VertexID) {
  const float2 corners[3] = { float2(-0.8, 0.8), float2(0.0, -0.8), float2(0.8, 0.8) };
  Out o;
  o.position = float4(corners[id], 0.0, 1.0);
  o.uv = corners[id] * 0.5 + 0.5;
  return o;
}
)";
// The same over the whole window: a triangle twice the window's width and
// height whose inside holds the window, its texture coordinates running from
// 0 at one corner of the window to 1 at the other.
inline constexpr const char* kFullWindowVertexShader = R"(
struct Out { float4 position : SV_Position; float2 uv : TEXCOORD0; };
Out main(uint id : SV_VertexID) {
  const float2 corners[3] = { float2(-1.0, -1.0), float2(3.0, -1.0), float2(-1.0, 3.0) };
  Out o;
  o.position = float4(corners[id], 0.0, 1.0);
  o.uv = corners[id] * 0.5 + 0.5;
  return o;
}
)";
// Picture and sampler are separate objects here, so the descriptor set needs one binding for each.
// CreateDescriptors has to keep the same two numbers and the fragment stage.
inline constexpr const char* kPixelShader = R"(
Texture2D picture : register(t0);
SamplerState smooth : register(s0);
float4 main(float4 position : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
  return picture.Sample(smooth, uv);
}
)";

// The width and height are what the window is asked for; the swapchain may end up with another
// extent, which Program::extent holds. The texture side is only the default for
// Program::textureSize.
constexpr uint32_t kWidth = 640, kHeight = 480, kTextureSide = 64;

// SDL's video on a real driver. When no other driver starts (an X server
// that refused the connection, say) SDL falls back to its offscreen driver,
// which opens no window, so a baseline there measures something else: that
// driver and the dummy one count only when SDL_VIDEODRIVER asks for them.
// Otherwise false, with an error naming the display. Pairs with
// SDL_QuitSubSystem(SDL_INIT_VIDEO).
inline bool StartVideo(std::string& error) {
  // The comma expression stores the message and then yields false, a form that Start uses too.
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return error = SDL_GetError(), false;
  // The name can be null, which std::string cannot be built from, so null becomes an empty string
  // and matches neither driver below.
  const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  // A substring search, because SDL_VIDEODRIVER may hold a list: with "x11,offscreen" a fallback
  // to offscreen was asked for and is accepted, while with "x11" or no variable it is refused.
  if ((driver == "offscreen" || driver == "dummy") && !(asked && std::strstr(asked, driver.c_str()))) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    error = std::string("no display: SDL could not open DISPLAY=") + (display ? display : "(not set)") +
            (wayland ? std::string(" or WAYLAND_DISPLAY=") + wayland : std::string()) + " and fell back to its " +
            driver + " driver";
    return false;
  }
  return true;
}

// Everything one run owns. fullWindow and textureSize are inputs, to be set before Start reads
// them; the rest is filled by Start. The handles begin as null so that Stop can be given a Program
// whose Start gave up halfway: Vulkan's destroy calls ignore a null object.
struct Program {
  bool fullWindow = false;  // the triangle covers the whole window
  VkExtent2D textureSize{kTextureSide, kTextureSide};  // the picture the triangle samples
  SDL_Window* window = nullptr;
  nativevk::Device d;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  // The size that the framebuffers, render area and viewport share. CreateSwapchain may replace
  // it, so it is read only after that.
  VkExtent2D extent{kWidth, kHeight};
  // views, framebuffers and rendered grow together, one entry per swapchain image, and are indexed
  // by the image number that the acquire returns, not by the frame slot.
  std::vector<VkImageView> views;
  std::vector<VkFramebuffer> framebuffers;
  std::vector<VkSemaphore> rendered;  // one per swapchain image
  VkRenderPass pass = VK_NULL_HANDLE;
  nativevk::Image texture;
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkShaderModule vs = VK_NULL_HANDLE, ps = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // How many frames may be queued before the CPU waits. Each of the three arrays below has one
  // entry per slot, and a slot is reused only after its fence has signalled.
  static constexpr int kInFlight = 2;
  VkCommandBuffer commands[kInFlight] = {};
  VkFence done[kInFlight] = {};
  VkSemaphore acquired[kInFlight] = {};
};

// Makes a binary semaphore, which orders work on the queue and cannot be waited for by the CPU.
// The caller owns it.
inline VkSemaphore MakeSemaphore(nativevk::Device& d) {
  VkSemaphoreCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
  VkSemaphore s = VK_NULL_HANDLE;
  vkCreateSemaphore(d.device, &si, nullptr, &s);
  return s;
}

// Picks format, present mode, extent and image count from what the surface offers, and creates the
// swapchain. The chosen format goes back through `format`, because the render pass and the image
// views have to be made with the same one. Returns false when the surface lists no format or
// creation fails.
inline bool CreateSwapchain(Program& p, VkFormat& format) {
  VkSurfaceCapabilitiesKHR caps{};
  vkGetPhysicalDeviceSurfaceCapabilitiesKHR(p.d.physical, p.surface, &caps);
  uint32_t n = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(p.d.physical, p.surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  vkGetPhysicalDeviceSurfaceFormatsKHR(p.d.physical, p.surface, &n, formats.data());
  if (formats.empty()) return false;
  VkSurfaceFormatKHR chosen = formats[0];
  // The first listed format is the fallback. The whole pair is taken, since a colour space is
  // valid only with the format it was listed with.
  for (const auto& f : formats)
    if (f.format == VK_FORMAT_B8G8R8A8_UNORM) chosen = f;
  format = chosen.format;
  vkGetPhysicalDeviceSurfacePresentModesKHR(p.d.physical, p.surface, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  vkGetPhysicalDeviceSurfacePresentModesKHR(p.d.physical, p.surface, &n, modes.data());
  // No vsync, as the title runs in the comparison.
  VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
  // The last match wins, so immediate is preferred over mailbox. FIFO, the one mode every Vulkan
  // surface has to support, remains when neither is listed.
  for (VkPresentModeKHR wanted : {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR})
    if (std::find(modes.begin(), modes.end(), wanted) != modes.end()) mode = wanted;
  // A width of UINT32_MAX means the surface takes its size from the swapchain, so the default
  // extent stays. Any other value is the size the surface already has.
  if (caps.currentExtent.width != UINT32_MAX) p.extent = caps.currentExtent;
  VkSwapchainCreateInfoKHR si{};
  si.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  si.surface = p.surface;
  // At least two images, within the surface's limits. A maximum of 0 means no upper limit, hence
  // the test before clamping: a minimum of 1 with maximum 0 gives 2, a minimum of 3 with maximum 8
  // gives 3.
  si.minImageCount = std::max(caps.minImageCount, 2u);
  if (caps.maxImageCount) si.minImageCount = std::min(si.minImageCount, caps.maxImageCount);
  si.imageFormat = chosen.format;
  si.imageColorSpace = chosen.colorSpace;
  si.imageExtent = p.extent;
  si.imageArrayLayers = 1;
  si.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  si.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  si.preTransform = caps.currentTransform;
  si.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  si.presentMode = mode;
  si.clipped = VK_TRUE;
  return vkCreateSwapchainKHR(p.d.device, &si, nullptr, &p.swapchain) == VK_SUCCESS;
}

// A checkerboard of p.textureSize, uploaded once through a staging buffer.
inline bool CreateTexture(Program& p) {
  nativevk::Device& d = p.d;
  const uint32_t width = p.textureSize.width, height = p.textureSize.height;
  p.texture = nativevk::CreateImage(d, width, height, VK_FORMAT_B8G8R8A8_UNORM,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  // Four bytes per texel. The width is widened first so that the product is computed in 64 bits.
  nativevk::Buffer staging = nativevk::CreateBuffer(d, VkDeviceSize(width) * height * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  if (!p.texture.view || !staging.mapped) return false;
  auto* texels = static_cast<uint32_t*>(staging.mapped);
  // Bit 3 of x ^ y flips every 8 texels along either axis, which makes squares of 8 by 8. At (8,
  // 0) the bit is set and the first colour is used; at (8, 8) it cancels out and the second is.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) texels[y * width + x] = ((x ^ y) & 8) ? 0xFFE0A040u : 0xFF2040C0u;
  nativevk::Begin(d);
  // Starting from the undefined layout lets the driver drop the old contents, which is fine
  // because the copy overwrites the whole image.
  nativevk::Transition(d.commands, p.texture.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  // The buffer row length and image height stay 0, which tells Vulkan that the rows are tightly
  // packed, just as the loop wrote them.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {width, height, 1};
  vkCmdCopyBufferToImage(d.commands, staging.buffer, p.texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  nativevk::Transition(d.commands, p.texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // The wait has to come before the staging buffer is destroyed, since the GPU reads from it until
  // the copy is done.
  const bool ok = nativevk::SubmitAndWait(d);
  nativevk::DestroyBuffer(d, staging);
  VkSamplerCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  // The mip mode is left at zero, which is nearest, so a level clamped to at most 0.25 still
  // rounds to level 0.
  si.maxLod = 0.25f;
  return ok && vkCreateSampler(d.device, &si, nullptr, &p.sampler) == VK_SUCCESS;
}

// Builds the one descriptor set that every frame binds, and the pipeline layout around it. It has
// to run after CreateTexture, whose view and sampler it writes into the set. The set is not
// updated again, so frames in flight can share it.
inline bool CreateDescriptors(Program& p) {
  VkDevice device = p.d.device;
  const VkDescriptorSetLayoutBinding bindings[2] = {
      {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {6, VK_DESCRIPTOR_TYPE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo li{};
  li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  li.bindingCount = 2;
  li.pBindings = bindings;
  if (vkCreateDescriptorSetLayout(device, &li, nullptr, &p.setLayout) != VK_SUCCESS) return false;
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1}, {VK_DESCRIPTOR_TYPE_SAMPLER, 1}};
  VkDescriptorPoolCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pi.maxSets = 1;
  pi.poolSizeCount = 2;
  pi.pPoolSizes = sizes;
  if (vkCreateDescriptorPool(device, &pi, nullptr, &p.descriptorPool) != VK_SUCCESS) return false;
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = p.descriptorPool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &p.setLayout;
  if (vkAllocateDescriptorSets(device, &ai, &p.set) != VK_SUCCESS) return false;
  // Each info fills only the half its descriptor type reads: view and layout for the image, the
  // sampler handle for the sampler.
  const VkDescriptorImageInfo image{VK_NULL_HANDLE, p.texture.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  const VkDescriptorImageInfo sampler{p.sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  VkWriteDescriptorSet writes[2] = {};
  // Binding number and type are copied from the layout's array, so entry 0 has to stay the image
  // and entry 1 the sampler to match the infos assigned after the loop.
  for (int i = 0; i < 2; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = p.set;
    writes[i].dstBinding = bindings[i].binding;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = bindings[i].descriptorType;
  }
  writes[0].pImageInfo = &image;
  writes[1].pImageInfo = &sampler;
  vkUpdateDescriptorSets(device, 2, writes, 0, nullptr);
  VkPipelineLayoutCreateInfo pl{};
  pl.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &p.setLayout;
  return vkCreatePipelineLayout(device, &pl, nullptr, &p.layout) == VK_SUCCESS;
}

// Builds everything in order of dependency: the window tells which instance extensions are needed,
// the instance makes the surface, and the surface decides the swapchain format that the render
// pass needs. On failure it returns false with `error` set and leaves what it has made in `p`, for
// Stop to release.
inline bool Start(Program& p, std::string& error) {
  if (!StartVideo(error)) return false;
  p.window = SDL_CreateWindow("native baseline", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth, kHeight,
                              SDL_WINDOW_VULKAN);
  if (!p.window) return error = SDL_GetError(), false;
  unsigned count = 0;
  // Asked twice: the first call gives the count, the second fills an array of that size.
  SDL_Vulkan_GetInstanceExtensions(p.window, &count, nullptr);
  std::vector<const char*> extensions(count);
  SDL_Vulkan_GetInstanceExtensions(p.window, &count, extensions.data());
  if (!nativevk::CreateDevice(p.d, extensions, true)) return error = "no Vulkan device", false;
  if (!SDL_Vulkan_CreateSurface(p.window, p.d.instance, &p.surface)) return error = SDL_GetError(), false;
  VkBool32 supported = VK_FALSE;
  // A queue family that can draw may still be unable to present to this surface, so this is
  // checked before a swapchain is made.
  vkGetPhysicalDeviceSurfaceSupportKHR(p.d.physical, p.d.family, p.surface, &supported);
  VkFormat format = VK_FORMAT_UNDEFINED;
  if (!supported || !CreateSwapchain(p, format)) return error = "no swapchain", false;
  p.pass = nativevk::CreateRenderPass(p.d, format, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  uint32_t n = 0;
  vkGetSwapchainImagesKHR(p.d.device, p.swapchain, &n, nullptr);
  std::vector<VkImage> images(n);
  vkGetSwapchainImagesKHR(p.d.device, p.swapchain, &n, images.data());
  for (VkImage image : images) {
    p.views.push_back(nativevk::CreateView(p.d, image, format));
    p.framebuffers.push_back(nativevk::CreateFramebuffer(p.d, p.pass, p.views.back(), p.extent.width, p.extent.height));
    p.rendered.push_back(MakeSemaphore(p.d));
  }
  if (!CreateTexture(p) || !CreateDescriptors(p)) return error = "texture or descriptors failed", false;
  p.vs = nativevk::CompileModule(p.d, p.fullWindow ? kFullWindowVertexShader : kVertexShader, false);
  p.ps = nativevk::CompileModule(p.d, kPixelShader, true);
  if (!p.vs || !p.ps) return error = "the baseline's shaders did not compile", false;
  p.pipeline = nativevk::CreatePipeline(p.d, p.pass, p.layout, p.vs, p.ps, nativevk::PipelineShape{});
  if (!p.pipeline) return error = "no pipeline", false;
  VkCommandBufferAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  ai.commandPool = p.d.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = Program::kInFlight;
  if (vkAllocateCommandBuffers(p.d.device, &ai, p.commands) != VK_SUCCESS) return error = "no command buffers", false;
  VkFenceCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  // Created signalled, because Frame waits on its slot's fence before anything was submitted with
  // it; the first two frames would otherwise wait forever.
  fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  for (int i = 0; i < Program::kInFlight; ++i) {
    vkCreateFence(p.d.device, &fi, nullptr, &p.done[i]);
    p.acquired[i] = MakeSemaphore(p.d);
  }
  return true;
}

// One frame: clear, the textured triangle, present.
inline bool Frame(Program& p, uint64_t index) {
  const int slot = int(index % Program::kInFlight);
  VkDevice device = p.d.device;
  // Once this fence has signalled, the GPU is done with the slot's command buffer and has consumed
  // its acquire semaphore, so both can be used again.
  vkWaitForFences(device, 1, &p.done[slot], VK_TRUE, UINT64_MAX);
  uint32_t image = 0;
  // Errors are negative. A suboptimal swapchain is a positive code and still delivers an image, so
  // it passes; an out-of-date one ends the run, as the swapchain is not rebuilt.
  if (vkAcquireNextImageKHR(device, p.swapchain, UINT64_MAX, p.acquired[slot], VK_NULL_HANDLE, &image) < 0)
    return false;
  // Reset only after the acquire has succeeded: if that fails, nothing is submitted, and a fence
  // already reset would leave a later wait hanging.
  vkResetFences(device, 1, &p.done[slot]);
  VkCommandBuffer cb = p.commands[slot];
  vkResetCommandBuffer(cb, 0);
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cb, &bi);
  VkClearValue clear{};
  clear.color.float32[0] = 0.1f;
  clear.color.float32[1] = 0.2f;
  clear.color.float32[2] = 0.3f;
  clear.color.float32[3] = 1.0f;
  VkRenderPassBeginInfo rp{};
  rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rp.renderPass = p.pass;
  rp.framebuffer = p.framebuffers[image];
  rp.renderArea = {{0, 0}, p.extent};
  rp.clearValueCount = 1;
  rp.pClearValues = &clear;
  vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
  vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p.layout, 0, 1, &p.set, 0, nullptr);
  nativevk::SetViewport(cb, p.extent.width, p.extent.height);
  // No vertex buffer is bound: the vertex shader makes its corners from the indices 0, 1 and 2.
  vkCmdDraw(cb, 3, 1, 0, 0);
  vkCmdEndRenderPass(cb);
  vkEndCommandBuffer(cb);
  // Only the stage that writes colour waits for the acquired image; earlier stages may start
  // before it is available.
  const VkPipelineStageFlags wait = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  VkSubmitInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  si.waitSemaphoreCount = 1;
  si.pWaitSemaphores = &p.acquired[slot];
  si.pWaitDstStageMask = &wait;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cb;
  si.signalSemaphoreCount = 1;
  // Chosen by image, not by slot: the fence does not tell when the present has finished waiting on
  // this semaphore, but getting the same image from a new acquire does.
  si.pSignalSemaphores = &p.rendered[image];
  if (vkQueueSubmit(p.d.queue, 1, &si, p.done[slot]) != VK_SUCCESS) return false;
  VkPresentInfoKHR pi{};
  pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &p.rendered[image];
  pi.swapchainCount = 1;
  pi.pSwapchains = &p.swapchain;
  pi.pImageIndices = &image;
  // As with the acquire, a suboptimal result counts as success.
  return vkQueuePresentKHR(p.d.queue, &pi) >= 0;
}

// Waits, untimed, for the frame that Frame(p, index) would wait for at its
// start: that frame then records and submits with nothing of its own in
// flight.
inline void WaitBeforeFrame(Program& p, uint64_t index) {
  // The fence is left signalled, so Frame's own wait on it returns at once. `index` has to be the
  // number passed to the next Frame.
  vkWaitForFences(p.d.device, 1, &p.done[index % Program::kInFlight], VK_TRUE, UINT64_MAX);
}

// Waits for every frame in flight.
inline void WaitIdle(Program& p) { vkWaitForFences(p.d.device, Program::kInFlight, p.done, VK_TRUE, UINT64_MAX); }

// Releases what Start made, users before the things they use: framebuffers before their views, the
// swapchain before its surface, the surface before DestroyDevice, and the window after them.
inline void Stop(Program& p) {
  VkDevice device = p.d.device;
  if (device) {
    // A fence covers submitted drawing but not presentation, so the whole device has to be idle
    // before semaphores and swapchain go.
    vkDeviceWaitIdle(device);
    for (int i = 0; i < Program::kInFlight; ++i) {
      vkDestroyFence(device, p.done[i], nullptr);
      vkDestroySemaphore(device, p.acquired[i], nullptr);
    }
    vkDestroyPipeline(device, p.pipeline, nullptr);
    vkDestroyShaderModule(device, p.vs, nullptr);
    vkDestroyShaderModule(device, p.ps, nullptr);
    vkDestroyPipelineLayout(device, p.layout, nullptr);
    vkDestroyDescriptorPool(device, p.descriptorPool, nullptr);
    vkDestroyDescriptorSetLayout(device, p.setLayout, nullptr);
    vkDestroySampler(device, p.sampler, nullptr);
    nativevk::DestroyImage(p.d, p.texture);
    // The images themselves belong to the swapchain and go with it; only the objects made around
    // them are destroyed here.
    for (size_t i = 0; i < p.views.size(); ++i) {
      vkDestroyFramebuffer(device, p.framebuffers[i], nullptr);
      vkDestroyImageView(device, p.views[i], nullptr);
      vkDestroySemaphore(device, p.rendered[i], nullptr);
    }
    vkDestroyRenderPass(device, p.pass, nullptr);
    vkDestroySwapchainKHR(device, p.swapchain, nullptr);
  }
  if (p.surface) vkDestroySurfaceKHR(p.d.instance, p.surface, nullptr);
  nativevk::DestroyDevice(p.d);
  if (p.window) SDL_DestroyWindow(p.window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// The program's frames per second over `seconds`, after a few frames of
// warm-up; 0 with `error` set when it could not run. The triangle covers
// about a third of the window, or all of it with `fullWindow`.
inline double FramesPerSecond(double seconds, std::string& error, bool fullWindow = false) {
  Program p;
  p.fullWindow = fullWindow;
  double fps = 0;
  if (Start(p, error)) {
    uint64_t frame = 0;
    bool ok = true;
    // Ten untimed frames, numbered 0 to 9. The timed loop goes on from 10, which is slot 0 again,
    // so the slots keep alternating.
    for (; frame < 10 && ok; ++frame) ok = Frame(p, frame);
    const auto start = std::chrono::steady_clock::now();
    uint64_t counted = 0;
    double elapsed = 0;
    while (ok && elapsed < seconds) {
      SDL_PumpEvents();
      ok = Frame(p, frame++);
      ++counted;
      // The clock is read after each frame and the rate uses this actual time, not `seconds`: 500
      // frames that end at 1.25 s for a request of 1.24 give 400.
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (ok) fps = double(counted) / elapsed;
    else error = "a frame failed";
  }
  Stop(p);
  return fps;
}

}  // namespace nativewindow
