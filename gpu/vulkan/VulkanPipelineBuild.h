#pragma once
// One way of putting a graphics pipeline together: one viewport and one
// scissor, one sample, the shader pair and the states a caller varies. The
// draw path, the blits and the test rigs build through here so that the
// fixed parts cannot drift apart.
#include <vulkan/vulkan.h>

#include <cstdint>

namespace gpu {

// The states that differ between pipelines; every pointer must stay valid for
// the call. `dynamic` names `dynamicCount` states set at record time.
struct PipelineStates {
  VkShaderModule vertexShader = VK_NULL_HANDLE;
  const char* vertexEntry = "main";
  VkShaderModule pixelShader = VK_NULL_HANDLE;
  const char* pixelEntry = "main";
  const VkPipelineVertexInputStateCreateInfo* vertexInput = nullptr;
  const VkPipelineInputAssemblyStateCreateInfo* inputAssembly = nullptr;
  const VkPipelineRasterizationStateCreateInfo* rasterization = nullptr;
  const VkPipelineDepthStencilStateCreateInfo* depthStencil = nullptr;
  const VkPipelineColorBlendStateCreateInfo* colourBlend = nullptr;
  const VkDynamicState* dynamic = nullptr;
  uint32_t dynamicCount = 0;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkRenderPass renderPass = VK_NULL_HANDLE;
};

// Creates the pipeline through the back end's call table; `pipeline` is left
// null unless the result is VK_SUCCESS.
VkResult CreateGraphicsPipeline(VkDevice device, VkPipelineCache cache, const PipelineStates& states,
                                VkPipeline& pipeline);

// A full-screen triangle list with no vertex input, no culling and a dynamic
// viewport and scissor: a colour copy (optionally blended as premultiplied
// alpha) or, with `depthCopy`, a depth-only copy that writes every fragment.
VkResult CreateFullScreenPipeline(VkDevice device, VkPipelineCache cache, VkPipelineLayout layout,
                                  VkRenderPass pass, VkShaderModule vs, const char* vsEntry, VkShaderModule ps,
                                  const char* psEntry, bool blend, bool depthCopy, VkPipeline& pipeline);

}  // namespace gpu
