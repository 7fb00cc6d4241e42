// The lab's draw: target, pipeline, textures, descriptor set, one submission
// and the read-back.
#include <algorithm>
#include <cstring>

#include "tests/gpu/lab/ShaderLabImpl.h"

namespace lab {

// Bakes all state into one pipeline, viewport and scissor included, so it fits only a target of
// draw.width x draw.height and a pass compatible with the given one. RunDraw calls it once for a
// plain draw and twice for a redraw, where only the vertex shader and the depth arguments differ.
// On success the pipeline's destruction is queued in cleanup, so the caller must not destroy it;
// on failure error is set and nothing is queued.
bool ShaderLab::Impl::MakePipeline(const LabDraw& draw, VkRenderPass pass, VkShaderModule vs, VkShaderModule ps,
                                   VkPipeline& pipeline, std::string& error, bool depth, VkCompareOp compare,
                                   bool depthWrite) {
  VkPipelineShaderStageCreateInfo stages[2] = {};
  stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = ps;
  stages[1].pName = "main";

  // Every attribute is a float4 of 16 bytes, so the stride follows from the count alone: three
  // attributes give a stride of 48 and offsets 0, 16 and 32. The locations run from 0 without gaps
  // and must match the inputs of the vertex shader.
  VkVertexInputBindingDescription binding{0, draw.attributeCount * 16, VK_VERTEX_INPUT_RATE_VERTEX};
  std::vector<VkVertexInputAttributeDescription> attributes;
  for (uint32_t a = 0; a < draw.attributeCount; ++a)
    attributes.push_back({a, 0, VK_FORMAT_R32G32B32A32_SFLOAT, a * 16});
  VkPipelineVertexInputStateCreateInfo input{};
  input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  input.vertexBindingDescriptionCount = 1;
  input.pVertexBindingDescriptions = &binding;
  input.vertexAttributeDescriptionCount = static_cast<uint32_t>(attributes.size());
  input.pVertexAttributeDescriptions = attributes.data();
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = draw.points ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // Y flipped: surface row 0 at the top, as the back end draws.
  VkViewport viewport{0, float(draw.height), float(draw.width), -float(draw.height), 0, 1};
  // The scissor works in framebuffer coordinates, so it covers the whole target with a plain
  // positive size although the viewport height is negative.
  VkRect2D scissor{{0, 0}, {draw.width, draw.height}};
  VkPipelineViewportStateCreateInfo vp{};
  vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  vp.viewportCount = 1;
  vp.pViewports = &viewport;
  vp.scissorCount = 1;
  vp.pScissors = &scissor;
  VkPipelineRasterizationStateCreateInfo raster{};
  raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // The negative viewport height reverses the winding seen by the rasteriser. With culling off
  // both windings are drawn, so callers need not care about vertex order; frontFace still decides
  // what a pixel shader reads as front facing.
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{};
  ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blendAttachment{};
  // The zeroed struct leaves blending off, so shader outputs replace the target's contents. The
  // mask has to be set, because a mask of 0 would write no channel at all.
  blendAttachment.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo blend{};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = 1;
  blend.pAttachments = &blendAttachment;
  VkPipelineDepthStencilStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  // The test stays enabled even for VK_COMPARE_OP_ALWAYS, because Vulkan writes no depth when the
  // depth test is disabled, and the first draw of a redraw has to leave its depth behind.
  ds.depthTestEnable = VK_TRUE;
  ds.depthWriteEnable = depthWrite ? VK_TRUE : VK_FALSE;
  ds.depthCompareOp = compare;
  VkGraphicsPipelineCreateInfo pi{};
  pi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &input;
  pi.pInputAssemblyState = &assembly;
  pi.pViewportState = &vp;
  pi.pRasterizationState = &raster;
  pi.pMultisampleState = &ms;
  pi.pColorBlendState = &blend;
  // A subpass with a depth attachment needs this state, while one without ignores it. When depth
  // is false, compare and depthWrite therefore have no effect.
  if (depth) pi.pDepthStencilState = &ds;
  pi.layout = pipelineLayout;
  pi.renderPass = pass;
  VkResult r = vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateGraphicsPipelines", r)), false;
  // The deferred call holds its own copy of the handle, so it does not depend on the caller's
  // variable, which is gone by the time cleanup runs.
  VkPipeline p = pipeline;
  cleanup.push_back([this, p] { vkDestroyPipeline(device, p, nullptr); });
  return true;
}

// Builds everything for one draw, records the uploads, the render pass and the copy-out into one
// command buffer, submits it and blocks until it has finished. Objects made here are released
// through cleanup, not on the return paths, so an early return needs no unwinding of its own. The
// output image is written only after the wait succeeds; on failure it keeps its old contents.
bool ShaderLab::Impl::RunDraw(const LabDraw& draw, LabImage& image, std::string& error) {
  const bool floatTarget = draw.format == TargetFormat::Rgba32Float;
  const VkFormat targetFormat = floatTarget ? VK_FORMAT_R32G32B32A32_SFLOAT : VK_FORMAT_B8G8R8A8_UNORM;
  const uint32_t texelBytes = floatTarget ? 16 : 4;
  // The zero test on attributeCount comes first so that the remainders below never divide by zero.
  // With two attributes a vertex takes 8 floats: 24 floats pass as three vertices, 20 are refused.
  // The second draw's shader and vertices must be given together or not at all. Empty first
  // vertices are accepted and yield just the cleared target.
  if (draw.width == 0 || draw.height == 0 || draw.attributeCount == 0 ||
      draw.vertices.size() % (draw.attributeCount * 4) != 0 ||
      draw.equalVertices.size() % (draw.attributeCount * 4) != 0 ||
      draw.equalVertexSpirv.empty() != draw.equalVertices.empty())
    return (error = "bad draw description"), false;
  const bool redraw = !draw.equalVertices.empty();

  // Target, render pass, framebuffer.
  VkImage target;
  VkImageView targetView;
  if (!MakeImage(VK_IMAGE_TYPE_2D, targetFormat, {draw.width, draw.height, 1}, 1,
                 VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, target, error) ||
      !MakeView(target, VK_IMAGE_VIEW_TYPE_2D, targetFormat, VK_IMAGE_ASPECT_COLOR_BIT, 1, targetView, error))
    return false;
  VkAttachmentDescription attachment{};
  attachment.format = targetFormat;
  attachment.samples = VK_SAMPLE_COUNT_1_BIT;
  attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The old contents may be dropped because the attachment is cleared on load. The final layout is
  // the one the copy to the read-back buffer expects, so the render pass does that transition
  // itself and no image barrier follows it.
  attachment.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  VkAttachmentReference colourRef{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference depthRef{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &colourRef;
  if (redraw) subpass.pDepthStencilAttachment = &depthRef;
  VkImage depthImage = VK_NULL_HANDLE;
  VkImageView depthView = VK_NULL_HANDLE;
  // The depth entry starts as a copy of the colour one and so keeps the clear on load and the
  // undefined initial layout. Its contents matter only between the two draws, hence no store.
  // Without a redraw the attachment count of 1 hides this entry.
  VkAttachmentDescription attachments[2] = {attachment, attachment};
  attachments[1].format = VK_FORMAT_D32_SFLOAT;
  attachments[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  if (redraw && (!MakeImage(VK_IMAGE_TYPE_2D, VK_FORMAT_D32_SFLOAT, {draw.width, draw.height, 1}, 1,
                            VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, depthImage, error) ||
                 !MakeView(depthImage, VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT, 1,
                           depthView, error)))
    return false;
  // Makes the colour writes and the final layout transition complete before the transfer stage
  // reads the target. The implicit dependency at the end of a render pass would not make the copy
  // wait.
  VkSubpassDependency after{};
  after.srcSubpass = 0;
  after.dstSubpass = VK_SUBPASS_EXTERNAL;
  after.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  after.dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
  after.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  after.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
  VkRenderPassCreateInfo rpi{};
  rpi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  rpi.attachmentCount = redraw ? 2 : 1;
  rpi.pAttachments = attachments;
  rpi.subpassCount = 1;
  rpi.pSubpasses = &subpass;
  rpi.dependencyCount = 1;
  rpi.pDependencies = &after;
  VkRenderPass pass;
  VkResult r = vkCreateRenderPass(device, &rpi, nullptr, &pass);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateRenderPass", r)), false;
  cleanup.push_back([this, pass] { vkDestroyRenderPass(device, pass, nullptr); });
  VkFramebufferCreateInfo fi{};
  fi.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fi.renderPass = pass;
  // The order must match the attachment descriptions: 0 is colour, 1 is depth. The null depth view
  // is not read when the count is 1.
  const VkImageView framebufferViews[2] = {targetView, depthView};
  fi.attachmentCount = redraw ? 2 : 1;
  fi.pAttachments = framebufferViews;
  fi.width = draw.width;
  fi.height = draw.height;
  fi.layers = 1;
  VkFramebuffer framebuffer;
  r = vkCreateFramebuffer(device, &fi, nullptr, &framebuffer);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateFramebuffer", r)), false;
  cleanup.push_back([this, framebuffer] { vkDestroyFramebuffer(device, framebuffer, nullptr); });

  VkShaderModule vs, ps, equalVs = VK_NULL_HANDLE;
  VkPipeline pipeline, equalPipeline = VK_NULL_HANDLE;
  // ALWAYS with writing means each fragment replaces the stored depth, so where triangles overlap
  // the last one drawn counts, not the nearest.
  if (!MakeShader(draw.vertexSpirv, vs, error) || !MakeShader(draw.pixelSpirv, ps, error) ||
      !MakePipeline(draw, pass, vs, ps, pipeline, error, redraw, VK_COMPARE_OP_ALWAYS, true))
    return false;
  // EQUAL passes only where the second vertex shader leads to exactly the stored depth, so even a
  // last-bit difference in position shows up as missing pixels. Writing is off so that the
  // reference depth stays as the first draw left it.
  if (redraw && (!MakeShader(draw.equalVertexSpirv, equalVs, error) ||
                 !MakePipeline(draw, pass, equalVs, ps, equalPipeline, error, true, VK_COMPARE_OP_EQUAL, false)))
    return false;

  // Buffers: vertices, the two constant blocks, the read-back.
  VkBuffer vertexBuffer, constants, readback;
  void *vertexMap, *constantMap, *readbackMap;
  // Widening the first factor makes the whole product 64-bit. A 4 x 4 float target needs 4 * 4 *
  // 16 = 256 bytes.
  const VkDeviceSize readbackBytes = VkDeviceSize(draw.width) * draw.height * texelBytes;
  const size_t vertexFloats = draw.vertices.size() + draw.equalVertices.size();
  // Vulkan does not allow a buffer of size 0, so a draw without vertices still gets 16 bytes. Both
  // vertex lists share this one buffer.
  if (!MakeBuffer(std::max<VkDeviceSize>(16, vertexFloats * 4), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                  vertexBuffer, vertexMap, error) ||
      !MakeBuffer(kConstantBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, constants, constantMap, error) ||
      !MakeBuffer(readbackBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback, readbackMap, error))
    return false;
  if (!draw.vertices.empty()) std::memcpy(vertexMap, draw.vertices.data(), draw.vertices.size() * 4);
  // The second list starts right after the first. The cast to float* makes the offset count
  // floats, not bytes, and the second vkCmdDraw relies on this placement.
  if (redraw)
    std::memcpy(static_cast<float*>(vertexMap) + draw.vertices.size(), draw.equalVertices.data(),
                draw.equalVertices.size() * 4);
  std::memcpy(constantMap, draw.vertexConstants.data(), 3072);
  // The block must land at the same offset that the descriptor for binding 1 uses below.
  std::memcpy(static_cast<uint8_t*>(constantMap) + kDrawConstantsOffset, draw.drawConstants.data(), 2144);

  VkCommandBufferAllocateInfo cai{};

  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  VkCommandBuffer cmd;
  r = vkAllocateCommandBuffers(device, &cai, &cmd);
  if (r != VK_SUCCESS) return (error = Failed("vkAllocateCommandBuffers", r)), false;
  cleanup.push_back([this, cmd] { vkFreeCommandBuffers(device, pool, 1, &cmd); });
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  // Recording starts before the textures are made because the loop below records their uploads
  // directly. Those copies have to come before vkCmdBeginRenderPass, as they are not allowed
  // inside a render pass.
  vkBeginCommandBuffer(cmd, &begin);

  // Textures: the given ones uploaded, a 1x1 black one for empty stages.
  VkImageView views[4];
  VkSampler samplers[4];
  VkSampler plain;
  // A default LabSampler, so nearest, repeat and no compare. It is paired with all four combined
  // image samplers; the draw's own sampler settings reach the shader only through bindings 6-9.
  if (!MakeSampler(LabSampler{}, plain, error)) return false;
  for (int s = 0; s < 4; ++s) {
    const LabTexture& t = draw.textures[s];
    using Kind = LabTexture::Kind;
    // An empty stage still gets an image, a view and a sampler, since the descriptor writes below
    // fill every binding. Its width, height and data fields are ignored.
    const bool given = t.kind != Kind::None;
    const bool depth = t.kind == Kind::Depth2D;
    const uint32_t w = given ? t.width : 1, h = given ? t.height : 1;
    const uint32_t d = t.kind == Kind::Volume ? t.depth : 1;
    const uint32_t layers = t.kind == Kind::Cube ? 6 : 1;
    const VkFormat format = depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_B8G8R8A8_UNORM;
    const VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    const VkImageViewType viewType = t.kind == Kind::Cube     ? VK_IMAGE_VIEW_TYPE_CUBE
                                     : t.kind == Kind::Volume ? VK_IMAGE_VIEW_TYPE_3D
                                                              : VK_IMAGE_VIEW_TYPE_2D;
    // Both formats take 4 bytes per texel, so one formula serves all kinds: a 4 x 4 cube needs 4 *
    // 4 * 1 * 6 * 4 = 384 bytes, an empty stage 4.
    const size_t bytes = size_t(w) * h * d * layers * 4;
    // The exact size match keeps the memcpy and the recorded copy within the data. Cube faces must
    // be square, as Vulkan demands for cube-compatible images.
    if (given && (w == 0 || h == 0 || d == 0 || (layers == 6 && w != h) || t.data.size() != bytes))
      return (error = "bad texture of stage " + std::to_string(s)), false;
    VkImage img;
    // A volume with a single slice must still be a 3D image, because a 3D view cannot be made from
    // a 2D one.
    if (!MakeImage(d > 1 || t.kind == Kind::Volume ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D, format, {w, h, d}, layers,
                   VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, img, error) ||
        !MakeView(img, viewType, format, aspect, layers, views[s], error) ||
        !MakeSampler(draw.samplers[s], samplers[s], error))
      return false;
    VkBuffer staging;
    void* stagingMap;
    // The copy is only recorded in this loop and reads the staging buffer when the queue executes
    // it, so the buffer has to live until the fence has signalled.
    if (!MakeBuffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, stagingMap, error)) return false;
    if (given) std::memcpy(stagingMap, t.data.data(), t.data.size());
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    // Covers all layers, so one barrier moves all six faces of a cube together.
    b.subresourceRange = {aspect, 0, 1, 0, layers};
    b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // Starting from UNDEFINED discards whatever the image held, which is fine because the copy
    // fills every texel.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    // Faces (or slices) follow each other in the data, each w x h texels.
    VkBufferImageCopy copy{};
    // Row length and image height stay 0, which means tightly packed. A cube is spread over
    // layerCount 6 with depth 1, a volume over one layer with extent depth d, so a single region
    // is enough for either.
    copy.imageSubresource = {aspect, 0, 0, layers};
    copy.imageExtent = {w, h, d};
    vkCmdCopyBufferToImage(cmd, staging, img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // The same barrier struct is reused with new access masks and layouts. It makes the upload
    // visible to both shader stages, since the bindings can be read from either.
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
  }

  // The descriptor set.
  VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                   {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4},
                                   {VK_DESCRIPTOR_TYPE_SAMPLER, 4}};
  // Sized for exactly one set: 2 + 4 + 4 = 10 descriptors. The set is not freed on its own; it
  // goes away with the pool.
  VkDescriptorPoolCreateInfo dpi{};
  dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  dpi.maxSets = 1;
  dpi.poolSizeCount = 3;
  dpi.pPoolSizes = sizes;
  VkDescriptorPool descriptorPool;
  r = vkCreateDescriptorPool(device, &dpi, nullptr, &descriptorPool);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateDescriptorPool", r)), false;
  cleanup.push_back([this, descriptorPool] { vkDestroyDescriptorPool(device, descriptorPool, nullptr); });
  VkDescriptorSetAllocateInfo dai{};
  dai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  dai.descriptorPool = descriptorPool;
  dai.descriptorSetCount = 1;
  dai.pSetLayouts = &setLayout;
  VkDescriptorSet set;
  r = vkAllocateDescriptorSets(device, &dai, &set);
  if (r != VK_SUCCESS) return (error = Failed("vkAllocateDescriptorSets", r)), false;
  // Two windows into the one constants buffer: bytes 0 to 3071 for binding 0 and 3072 to 5215 for
  // binding 1.
  VkDescriptorBufferInfo bufferInfo[2] = {{constants, 0, 3072}, {constants, kDrawConstantsOffset, 2144}};
  // The writes hold pointers into these arrays, so they must stay alive until
  // vkUpdateDescriptorSets returns.
  VkDescriptorImageInfo imageInfo[4], samplerInfo[4];
  VkWriteDescriptorSet writes[10];
  // The loop index is the binding number. Binding 3 takes views[1] and binding 7 takes
  // samplers[1], so both belong to stage 1.
  for (uint32_t b = 0; b < 10; ++b) {
    writes[b] = {};
    writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[b].dstSet = set;
    writes[b].dstBinding = b;
    writes[b].descriptorCount = 1;
    if (b < 2) {
      writes[b].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      writes[b].pBufferInfo = &bufferInfo[b];
    } else if (b < 6) {
      imageInfo[b - 2] = {plain, views[b - 2], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      writes[b].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      writes[b].pImageInfo = &imageInfo[b - 2];
    } else {
      samplerInfo[b - 6] = {samplers[b - 6], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
      writes[b].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
      writes[b].pImageInfo = &samplerInfo[b - 6];
    }
  }
  // Must happen before the set is bound, because updating a bound set would invalidate the command
  // buffer being recorded.
  vkUpdateDescriptorSets(device, 10, writes, 0, nullptr);

  VkClearValue clear[2] = {};
  // The float member serves both target formats, because a UNORM target is cleared from floats
  // too. The order is R, G, B, A even for the B, G, R, A target.
  std::memcpy(clear[0].color.float32, draw.clear, sizeof(draw.clear));
  // Pixels the first draw leaves uncovered keep depth 1.0, so there the EQUAL test fails for any
  // fragment with a smaller depth.
  clear[1].depthStencil = {1.0f, 0};
  VkRenderPassBeginInfo rbi{};
  rbi.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rbi.renderPass = pass;
  rbi.framebuffer = framebuffer;
  rbi.renderArea = {{0, 0}, {draw.width, draw.height}};
  rbi.clearValueCount = redraw ? 2 : 1;
  rbi.pClearValues = clear;
  vkCmdBeginRenderPass(cmd, &rbi, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipelineLayout, 0, 1, &set, 0, nullptr);
  VkDeviceSize zero = 0;
  vkCmdBindVertexBuffers(cmd, 0, 1, &vertexBuffer, &zero);
  const uint32_t firstCount = static_cast<uint32_t>(draw.vertices.size() / (draw.attributeCount * 4));
  vkCmdDraw(cmd, firstCount, 1, 0, 0);
  if (redraw) {
    // Only the pipeline changes. The descriptor set and the vertex buffer stay bound, as both
    // pipelines use the same layout.
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, equalPipeline);
    // firstCount skips the first list: with two attributes and 48 floats it is 6, so drawing
    // starts at vertex 6, float 48. A shader that reads the vertex index sees it start at
    // firstCount here, not at 0.
    vkCmdDraw(cmd, static_cast<uint32_t>(draw.equalVertices.size() / (draw.attributeCount * 4)), 1, firstCount, 0);
  }
  vkCmdEndRenderPass(cmd);
  VkBufferImageCopy out{};
  out.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  out.imageExtent = {draw.width, draw.height, 1};
  // Rows arrive tightly packed, because the region's row length is 0, and that is the layout
  // LabImage promises.
  vkCmdCopyImageToBuffer(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &out);
  // Waiting for the fence does not by itself make the transfer's writes visible to the CPU; this
  // barrier to the host stage does.
  VkBufferMemoryBarrier toHost{};
  toHost.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  toHost.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  toHost.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  toHost.srcQueueFamilyIndex = toHost.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  toHost.buffer = readback;
  toHost.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &toHost,
                       0, nullptr);
  vkEndCommandBuffer(cmd);

  VkFenceCreateInfo fci{};

  fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence;
  r = vkCreateFence(device, &fci, nullptr, &fence);
  if (r != VK_SUCCESS) return (error = Failed("vkCreateFence", r)), false;
  cleanup.push_back([this, fence] { vkDestroyFence(device, fence, nullptr); });
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  r = vkQueueSubmit(queue, 1, &submit, fence);
  if (r != VK_SUCCESS) return (error = Failed("vkQueueSubmit", r)), false;
  // There is no time limit, so a shader that never ends blocks here. Before the fence signals, the
  // read-back memory must not be read nor the run's objects destroyed.
  r = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
  if (r != VK_SUCCESS) return (error = Failed("vkWaitForFences", r)), false;

  image.width = draw.width;
  image.height = draw.height;
  image.format = draw.format;
  // Copies the pixels out, since the mapped buffer belongs to this run only. Earlier contents of
  // bytes are replaced.
  image.bytes.assign(static_cast<uint8_t*>(readbackMap), static_cast<uint8_t*>(readbackMap) + readbackBytes);
  return true;
}

}  // namespace lab
