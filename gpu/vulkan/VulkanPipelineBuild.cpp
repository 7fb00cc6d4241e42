/*
 * Turns a set of pipeline states into a Vulkan graphics pipeline. CreateGraphicsPipeline adds the
 * parts that are the same for its callers, namely two shader stages, one viewport, one scissor and
 * single sampling. CreateFullScreenPipeline fills in fixed states for a pass without vertex
 * buffers and hands them on to it. The states are passed as pointers that need to stay valid until
 * the call returns.
 */
#include "gpu/vulkan/VulkanPipelineBuild.h"

#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {

// Returns Vulkan's own result so that the caller can tell failures apart, and sets pipeline to
// null for any result other than success. The cache may be null.
VkResult CreateGraphicsPipeline(VkDevice device, VkPipelineCache cache, const PipelineStates& states,
                                VkPipeline& pipeline) {
  const VkPipelineShaderStageCreateInfo stages[2] = {
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
       states.vertexShader, states.vertexEntry, nullptr},
      {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
       states.pixelShader, states.pixelEntry, nullptr}};
  // Only the counts are given; the rectangles have no values here. The caller's dynamic list must
  // therefore name viewport and scissor, and both must be set on the command buffer before
  // drawing.
  VkPipelineViewportStateCreateInfo vp{};
  vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  VkPipelineMultisampleStateCreateInfo ms{};
  ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  // Matches the single-sample attachments that GetRenderPass describes. A pipeline and its subpass
  // have to agree on this.
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineDynamicStateCreateInfo dy{};
  dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dy.dynamicStateCount = states.dynamicCount;
  dy.pDynamicStates = states.dynamic;
  VkGraphicsPipelineCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = states.vertexInput;
  pi.pInputAssemblyState = states.inputAssembly;
  pi.pViewportState = &vp;
  pi.pRasterizationState = states.rasterization;
  pi.pMultisampleState = &ms;
  pi.pDepthStencilState = states.depthStencil;
  pi.pColorBlendState = states.colourBlend;
  pi.pDynamicState = &dy;
  pi.layout = states.layout;
  pi.renderPass = states.renderPass;
  pi.subpass = 0;
  pipeline = VK_NULL_HANDLE;
  const VkResult result = Vk().CreateGraphicsPipelines(device, cache, 1, &pi, nullptr, &pipeline);
  if (result != VK_SUCCESS) pipeline = VK_NULL_HANDLE;
  return result;
}

// Builds either a colour pass, with optional blending, or a depth copy that writes depth and no
// colour. The render pass given has to match: one colour attachment for the first, none for the
// second.
VkResult CreateFullScreenPipeline(VkDevice device, VkPipelineCache cache, VkPipelineLayout layout,
                                  VkRenderPass pass, VkShaderModule vs, const char* vsEntry, VkShaderModule ps,
                                  const char* psEntry, bool blend, bool depthCopy, VkPipeline& pipeline) {
  // Left empty, so no vertex data is fetched and the vertex shader has to work out its positions
  // itself, for instance from the vertex index.
  VkPipelineVertexInputStateCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  VkPipelineInputAssemblyStateCreateInfo ia{};
  ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineRasterizationStateCreateInfo rs{};
  rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // With no culling, the winding of the shader's triangles does not matter.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.lineWidth = 1.0f;
  VkPipelineDepthStencilStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // Vulkan writes no depth while the depth test is off, so a copy enables the test as well and
  // uses a comparison that passes for any value.
  ds.depthTestEnable = depthCopy;
  ds.depthWriteEnable = depthCopy;
  ds.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                              VK_COLOR_COMPONENT_A_BIT;
  attachment.blendEnable = blend;
  // Colour is source plus destination times one minus source alpha, which suits premultiplied
  // colour: 0.25 at alpha 0.5 over 0.8 gives 0.25 + 0.4 = 0.65. The alpha factors of zero and one
  // keep the target's alpha. With blending off, the source replaces both.
  attachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
  attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  attachment.colorBlendOp = VK_BLEND_OP_ADD;
  attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
  attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  // The count has to equal the subpass's colour attachment count, which is zero for a depth-only
  // pass.
  cb.attachmentCount = depthCopy ? 0 : 1;
  cb.pAttachments = depthCopy ? nullptr : &attachment;
  const VkDynamicState dynamic[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  // Points at the local structures above, which is fine because the pipeline is created before
  // this function returns.
  PipelineStates states;
  states.vertexShader = vs;
  states.vertexEntry = vsEntry;
  states.pixelShader = ps;
  states.pixelEntry = psEntry;
  states.vertexInput = &vi;
  states.inputAssembly = &ia;
  states.rasterization = &rs;
  states.depthStencil = &ds;
  states.colourBlend = &cb;
  states.dynamic = dynamic;
  states.dynamicCount = 2;
  states.layout = layout;
  states.renderPass = pass;
  return CreateGraphicsPipeline(device, cache, states, pipeline);
}

}  // namespace gpu
