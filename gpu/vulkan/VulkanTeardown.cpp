#include "gpu/vulkan/VulkanBackend.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/services/Folders.h"
#include "app/services/Log.h"
#include "gpu/vulkan/Instance.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "platform/Files.h"

namespace gpu {

void VulkanBackend::SavePipelineCache() {
  if (!pipelineCacheDirty_ || !pipelineCache_ || !device_ || pipelineCachePath_.empty()) return;
  size_t size = 0;
  if (Vk().GetPipelineCacheData(device_, pipelineCache_, &size, nullptr) != VK_SUCCESS || size == 0) return;
  std::vector<char> data(size);
  if (Vk().GetPipelineCacheData(device_, pipelineCache_, &size, data.data()) != VK_SUCCESS) return;
  data.resize(size);
  std::error_code ec;
  std::filesystem::create_directories(pipelineCachePath_.parent_path(), ec);
  if (ec) {
    // Logged, never thrown: this runs on the render thread.
    app::LogPrint(3, "vulkan: cache folder %s could not be created: %s", pipelineCachePath_.parent_path().c_str(),
                  ec.message().c_str());
    return;  // the flag stays set: the next save tries again
  }
  // Written beside the file and renamed over it (platform::WriteFileAtomically),
  // so a crash or a second instance saving at the same time never leaves a
  // truncated or mixed file, and nothing is written through a link. A folder,
  // FIFO or link in its place is replaced first, with a log line; after a
  // failed save that was tried (and said) already.
  const std::string path = pipelineCachePath_.string();
  if (pipelineCacheSaveFailure_.empty()) app::MakeRoomForOwnedFile(pipelineCachePath_);
  if (!platform::WriteFileAtomically(path, data.data(), data.size())) {
    // Said once per reason, not at every try: the flag stays set, so the next
    // save tries again.
    const std::string failure = std::strerror(errno);
    if (failure != pipelineCacheSaveFailure_)
      app::LogPrint(3, "vulkan: the pipeline cache could not be saved to %s (%s)", path.c_str(), failure.c_str());
    pipelineCacheSaveFailure_ = failure;
    return;
  }
  pipelineCacheSaveFailure_.clear();
  pipelineCacheDirty_ = false;
}

void VulkanBackend::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (device_) {
    Vk().DeviceWaitIdle(device_);
    for (CommandSegment& s : segments_) {
      s.pending = false;
      ReleaseSegment(s);
    }
    // The device is idle: the Targets go at once, not through a segment.
    passColour_ = passDepth_ = nullptr;
    for (auto& [key, target] : targets_) {
      DestroyImage(target.image);
      DestroyImage(target.sampleCopy);
    }
    targets_.clear();
    for (auto& [address, record] : readBackRecords_) {
      for (int i = 0; i < 3; ++i) {
        if (record.buffer[i]) Vk().DestroyBuffer(device_, record.buffer[i], nullptr);
        if (record.memory[i]) Vk().FreeMemory(device_, record.memory[i], nullptr);
      }
      DestroyImage(record.resolve);
    }
    readBackRecords_.clear();
    DestroyImage(gammaLut_);
    DestroyImage(nullTexture_);
    DestroyTexturesAndSamplers();
    if (offscreenFramebuffer_) Vk().DestroyFramebuffer(device_, offscreenFramebuffer_, nullptr);
    offscreenFramebuffer_ = VK_NULL_HANDLE;
    DestroyImage(offscreen_);
    DestroySwapchainResources();
    if (surface_ && presentRenderPass_) Vk().DestroyRenderPass(device_, presentRenderPass_, nullptr);
    presentRenderPass_ = VK_NULL_HANDLE;
    for (auto& [key, pass] : renderPasses_)
      if (pass) Vk().DestroyRenderPass(device_, pass, nullptr);
    renderPasses_.clear();
    for (auto& [key, pipeline] : blitPipelines_)
      if (pipeline) Vk().DestroyPipeline(device_, pipeline, nullptr);
    blitPipelines_.clear();
    DestroyDrawObjects();
    for (auto& [key, module] : shaderModules_)
      if (module) Vk().DestroyShaderModule(device_, module, nullptr);
    shaderModules_.clear();
    for (VkSampler* s : {&blitLinearSampler_, &blitNearestSampler_, &defaultSampler_}) {
      if (*s) Vk().DestroySampler(device_, *s, nullptr);
      *s = VK_NULL_HANDLE;
    }
    if (pipelineCache_) {
      SavePipelineCache();
      Vk().DestroyPipelineCache(device_, pipelineCache_, nullptr);
      pipelineCache_ = VK_NULL_HANDLE;
    }
    if (overlayPool_) Vk().DestroyDescriptorPool(device_, overlayPool_, nullptr);
    overlayPool_ = VK_NULL_HANDLE;
    for (CommandSegment& s : segments_) {
      if (s.descriptorPool) Vk().DestroyDescriptorPool(device_, s.descriptorPool, nullptr);
      if (s.ringMemory && s.ringMapping) Vk().UnmapMemory(device_, s.ringMemory);
      if (s.ringBuffer) Vk().DestroyBuffer(device_, s.ringBuffer, nullptr);
      if (s.ringMemory) Vk().FreeMemory(device_, s.ringMemory, nullptr);
      if (s.semaphore) Vk().DestroySemaphore(device_, s.semaphore, nullptr);
      if (s.fence) Vk().DestroyFence(device_, s.fence, nullptr);
      s = CommandSegment{};
    }
    if (pipelineLayout_) Vk().DestroyPipelineLayout(device_, pipelineLayout_, nullptr);
    if (setLayout_) Vk().DestroyDescriptorSetLayout(device_, setLayout_, nullptr);
    if (timestampPool_) Vk().DestroyQueryPool(device_, timestampPool_, nullptr);
    if (commandPool_) Vk().DestroyCommandPool(device_, commandPool_, nullptr);
    pipelineLayout_ = VK_NULL_HANDLE;
    setLayout_ = VK_NULL_HANDLE;
    timestampPool_ = VK_NULL_HANDLE;
    commandPool_ = VK_NULL_HANDLE;
    Vk().DestroyDevice(device_, nullptr);
    device_ = VK_NULL_HANDLE;
    if (surface_ && instance_) {
      Vk().DestroySurfaceKHR(instance_, surface_, nullptr);
      surface_ = VK_NULL_HANDLE;
      ClearVulkanSurface();
    }
    if (instance_) {
      DestroyVulkanInstance(instance_);
      instance_ = VK_NULL_HANDLE;
    }
  }
  shaderModules_.clear();
  blitPipelines_.clear();
  renderPasses_.clear();
  pipelineCachePath_.clear();
}

}  // namespace gpu
