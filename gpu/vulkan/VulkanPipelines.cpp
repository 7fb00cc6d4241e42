// Pipeline state: the title's fixed-function state reduced to one record,
// hashed, and one pipeline kept per record (and vertex binding strides) for
// the life of the back end. State that cannot influence the pipeline is left
// zero so that such draws share one.
#include "gpu/vulkan/VulkanDraw.h"

#include <cmath>
#include <cstring>

#include "app/services/Log.h"
#include "gpu/Hash.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/vulkan/VulkanBackend.h"
#include "gpu/vulkan/VulkanFunctions.h"
#include "gpu/vulkan/VulkanPipelineBuild.h"

namespace gpu {
namespace {

// Starting value of the record hash. Changing it changes the keys that PipelineKey hands out and
// GetDrawPipeline looks up.
constexpr uint64_t kRecordSeed = 0x14650FB0739D0383ull;

// Turns a method's byte offset into an index of 32-bit words: 0x0304 / 4 = 193. The mask drops the
// two low bits and everything from 0x2000 up, so the index stays within 0 to 2047 whatever is
// passed.
uint32_t Method(const GpuState& s, uint32_t method) { return s.methods[(method & 0x1FFC) / 4]; }

// Reinterprets the bits rather than converting the value: the word 0x3F800000 gives 1.0. Copying
// the bytes does this without breaking the aliasing rules.
float AsFloat(uint32_t word) {
  float f;
  std::memcpy(&f, &word, 4);
  return f;
}

}  // namespace

// The codes 0x200 to 0x207 run in the same order as VkCompareOp, so a subtraction is the whole
// translation: 0x203 gives 3, VK_COMPARE_OP_LESS_OR_EQUAL. Any other code, including the zero a
// disabled test leaves in the record, becomes ALWAYS.
VkCompareOp CompareOpFor(uint32_t f) {
  return (f & ~7u) == 0x200 ? VkCompareOp(f - 0x200) : VK_COMPARE_OP_ALWAYS;
}

// Code 0 means ZERO here, not KEEP; KEEP is what unlisted codes fall to. A record with the stencil
// test off therefore translates to ZERO operations, which do nothing because stencilTestEnable is
// false then.
VkStencilOp StencilOpFor(uint32_t op) {
  switch (op) {
    case 0: return VK_STENCIL_OP_ZERO;
    case 0x150A: return VK_STENCIL_OP_INVERT;
    case 0x1E01: return VK_STENCIL_OP_REPLACE;
    case 0x1E02: return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
    case 0x1E03: return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
    case 0x8507: return VK_STENCIL_OP_INCREMENT_AND_WRAP;
    case 0x8508: return VK_STENCIL_OP_DECREMENT_AND_WRAP;
    default: return VK_STENCIL_OP_KEEP;
  }
}

// `alpha` picks the form for the alpha half of the blend: 0x306 gives DST_COLOR for colour and
// DST_ALPHA for alpha. Factor 1 has no case of its own and reaches ONE through the default, as an
// unknown code does.
VkBlendFactor BlendFactorFor(uint32_t factor, bool alpha) {
  switch (factor) {
    case 0: return VK_BLEND_FACTOR_ZERO;
    case 0x300: return alpha ? VK_BLEND_FACTOR_SRC_ALPHA : VK_BLEND_FACTOR_SRC_COLOR;
    case 0x301: return alpha ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 0x302: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 0x303: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 0x304: return VK_BLEND_FACTOR_DST_ALPHA;
    case 0x305: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 0x306: return alpha ? VK_BLEND_FACTOR_DST_ALPHA : VK_BLEND_FACTOR_DST_COLOR;
    case 0x307: return alpha ? VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case 0x308: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case 0x8001: case 0x8003: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 0x8002: case 0x8004: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    default: return VK_BLEND_FACTOR_ONE;
  }
}

// SUBTRACT is source minus destination and REVERSE_SUBTRACT the opposite. MIN and MAX ignore the
// blend factors in Vulkan.
VkBlendOp BlendOpFor(uint32_t equation) {
  switch (equation) {
    case 0x8007: return VK_BLEND_OP_MIN;
    case 0x8008: return VK_BLEND_OP_MAX;
    case 0x800A: return VK_BLEND_OP_SUBTRACT;
    case 0x800B: return VK_BLEND_OP_REVERSE_SUBTRACT;
    default: return VK_BLEND_OP_ADD;
  }
}

// The input is a DXGI_FORMAT number. One without a case is read as four 32-bit floats, 16 bytes,
// so a new fetch format needs its own line here or the attribute takes in bytes that are not its
// own.
VkFormat AttributeFormatFor(uint32_t dxgi) {
  switch (dxgi) {
    case 6: return VK_FORMAT_R32G32B32_SFLOAT;
    case 13: return VK_FORMAT_R16G16B16A16_SNORM;
    case 14: return VK_FORMAT_R16G16B16A16_SINT;
    case 16: return VK_FORMAT_R32G32_SFLOAT;
    case 28: return VK_FORMAT_R8G8B8A8_UNORM;
    case 37: return VK_FORMAT_R16G16_SNORM;
    case 38: return VK_FORMAT_R16G16_SINT;
    case 41: return VK_FORMAT_R32_SFLOAT;
    case 42: return VK_FORMAT_R32_UINT;
    case 49: return VK_FORMAT_R8G8_UNORM;
    case 58: return VK_FORMAT_R16_SNORM;
    case 59: return VK_FORMAT_R16_SINT;
    case 61: return VK_FORMAT_R8_UNORM;
    case 87: return VK_FORMAT_B8G8R8A8_UNORM;
    default: return VK_FORMAT_R32G32B32A32_SFLOAT;
  }
}

PipelineRecord BuildPipelineRecord(const GpuState& s, const VertexAssembly& a, bool hasColour, bool hasDepth,
                                   float depthScaleX, uint64_t vertexShader, uint64_t pixelShader) {
  PipelineRecord r;
  // PipelineKey hashes the record as raw bytes, padding included. Without this clearing, two equal
  // records could differ in their padding and get separate pipelines.
  std::memset(&r, 0, sizeof r);
  const uint32_t* rs = s.renderStates;
  r.vertexShader = vertexShader;
  r.pixelShader = pixelShader;
  r.attributeMask = a.attributeMask;
  r.primitiveClass = a.topology;
  r.strip = a.strip;
  r.hasColour = hasColour;
  r.hasDepth = hasDepth;
  // Packs one attribute into a word: format in bits 0 to 7, binding from bit 8, offset from bit
  // 16. Format 6, binding 1 and offset 12 give 0x000C0106. Registers outside the mask stay zero,
  // so leftovers in them do not change the key.
  for (uint32_t i = 0; i < 16; ++i)
    if (a.attributeMask & (1u << i))
      r.attributes[i] = a.attributes[i].fetchFormat | uint32_t{a.attributes[i].binding} << 8 |
                        uint32_t{a.attributes[i].offset} << 16;
  // With blending off the factors and the equation stay zero, so draws that differ just in those
  // registers share a pipeline.
  r.blendEnable = Method(s, 0x0304) != 0;
  if (r.blendEnable) {
    r.sourceFactor = Method(s, 0x0344);
    r.destinationFactor = Method(s, 0x0348);
    r.blendEquation = Method(s, 0x0350);
  }
  // The mask word holds one flag per byte, with red at bit 16, green at bit 8, blue at bit 0 and
  // alpha at bit 24. They are gathered into Vulkan's R=1, G=2, B=4, A=8 order: 0x01010101 gives
  // 0xF and 0x00010000 gives 1.
  const uint32_t mask = Method(s, 0x0358);
  r.colourWriteMask = ((mask >> 16) & 1) | ((mask >> 8) & 1) << 1 | (mask & 1) << 2 | ((mask >> 24) & 1) << 3;
  // Without a depth attachment the test is off, whatever the title set. Write and function are
  // then left zero; Vulkan writes no depth while the test is disabled, so nothing is lost.
  r.depthTest = hasDepth && rs[143] != 0;
  if (r.depthTest) {
    r.depthWrite = Method(s, 0x035C) != 0;
    r.depthFunction = Method(s, 0x0354);
  }
  r.stencilTest = hasDepth && rs[144] != 0;
  if (r.stencilTest) {
    r.stencilFunction = Method(s, 0x0364);
    r.stencilCompareMask = Method(s, 0x036C) & 0xFF;
    r.stencilWriteMask = Method(s, 0x0360) & 0xFF;
    r.stencilFail = rs[145];
    r.stencilDepthFail = Method(s, 0x0374);
    r.stencilPass = Method(s, 0x0378);
  }
  // Class 2 is triangles; points and lines have no facing to cull by. GetDrawPipeline turns the
  // winding flag into the front face.
  r.cull = a.topology == 2 && rs[147] != 0;
  r.clockwiseCull = rs[147] == 0x900;
  r.fillMode = rs[139];
  // The constant bias is rescaled from the title's depth range to 24-bit steps and rounded to an
  // integer. With depthScale 65535, a bias of 1 becomes 16777215 / 65535 = 256.004, stored as 256.
  if (hasDepth && a.topology == 2 && Method(s, 0x0338) != 0) {
    r.depthBiasConstant = int32_t(std::lroundf(AsFloat(Method(s, 0x0388)) * 16777215.0f / s.depthScale));
    r.depthBiasSlope = depthScaleX * AsFloat(Method(s, 0x0384));
  }
  r.colourFormat = hasColour ? VK_FORMAT_B8G8R8A8_UNORM : 0;
  r.stencilReference = Method(s, 0x0368) & 0xFF;
  return r;
}

// The strides are not part of the record, so they are hashed on top, with the record's hash as the
// seed. Whatever else changes a pipeline from draw to draw has to be in the record, or two
// different draws would share one.
uint64_t PipelineKey(const PipelineRecord& record, const VertexAssembly& a) {
  // The whole zeroed array is hashed, so entries past bindingCount contribute the same bytes each
  // time.
  uint32_t strides[16] = {};
  for (uint32_t b = 0; b < a.bindingCount && b < 16; ++b) strides[b] = a.bindings[b].stride;
  return HashBytes(strides, sizeof strides, HashBytes(&record, sizeof record, kRecordSeed));
}

// The record counts the bias in 24-bit steps, and one 16-bit step is 256 of those. The 256 from a
// title bias of 1 at depthScale 65535 becomes 1.0 on a D16 format; other formats take the count as
// it is.
float DepthBiasConstantFactor(int32_t constant, VkFormat depthFormat) {
  const float steps = float(constant);
  return depthFormat == VK_FORMAT_D16_UNORM || depthFormat == VK_FORMAT_D16_UNORM_S8_UINT ? steps / 256.0f : steps;
}

// Looks the key up first and builds on a miss. The result may be null, for a refused draw or a
// failed creation, so the caller has to check it before binding.
VkPipeline VulkanBackend::GetDrawPipeline(const PipelineRecord& r, const VertexAssembly& a, VkShaderModule vs,
                                          VkShaderModule ps) {
  const uint64_t key = PipelineKey(r, a);
  if (const auto it = drawPipelines_.find(key); it != drawPipelines_.end()) {
    ++drawCounters_.pipelineHits;
    return it->second;
  }
  ++drawCounters_.pipelineMisses;

  VkVertexInputAttributeDescription attributes[16];
  VkVertexInputBindingDescription bindings[16];
  uint32_t attributeCount = 0, bindingCount = 0;
  bool used[16] = {};
  for (uint32_t reg = 0; reg < 16; ++reg) {
    if (!(a.attributeMask & (1u << reg))) continue;
    const VertexAssembly::Attribute& at = a.attributes[reg];
    // An attribute with no stream behind it would make an invalid pipeline;
    // the draw is refused instead (not remembered: the next draw may differ).
    if (at.binding >= a.bindingCount || at.binding >= 16) return VK_NULL_HANDLE;
    // Locations are numbered densely in register order, not by register: registers 0, 3 and 9
    // become locations 0, 1 and 2. The vertex shader's inputs have to be numbered the same way.
    attributes[attributeCount] = {attributeCount, at.binding, AttributeFormatFor(at.fetchFormat), at.offset};
    ++attributeCount;
    used[at.binding] = true;
  }
  // Describes just the bindings an attribute reads. Binding numbers are kept, so gaps are fine:
  // with 0 and 2 in use there are two entries, numbered 0 and 2.
  for (uint32_t b = 0; b < a.bindingCount && b < 16; ++b)
    if (used[b]) bindings[bindingCount++] = {b, a.bindings[b].stride, VK_VERTEX_INPUT_RATE_VERTEX};

  VkPipelineVertexInputStateCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vi.vertexBindingDescriptionCount = bindingCount;
  vi.pVertexBindingDescriptions = bindings;
  vi.vertexAttributeDescriptionCount = attributeCount;
  vi.pVertexAttributeDescriptions = attributes;
  VkPipelineInputAssemblyStateCreateInfo ia{};
  ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  // Class 0 is points, 1 is lines and anything else triangles; points have no strip form.
  ia.topology = r.primitiveClass == 0   ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                : r.primitiveClass == 1 ? (r.strip ? VK_PRIMITIVE_TOPOLOGY_LINE_STRIP : VK_PRIMITIVE_TOPOLOGY_LINE_LIST)
                : r.strip               ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                        : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkPipelineRasterizationStateCreateInfo rs{};
  rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  // Line mode needs the fillModeNonSolid device feature, so without it such draws are filled.
  // Other fill modes are drawn filled too.
  rs.polygonMode = (r.fillMode == 0x1B01 && caps_.fillModeNonSolid) ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
  // Culling removes back faces, so the winding to be culled is chosen through frontFace: to cull
  // clockwise triangles, counter-clockwise ones are declared the front.
  rs.cullMode = r.cull ? VK_CULL_MODE_BACK_BIT : VK_CULL_MODE_NONE;
  rs.frontFace = r.clockwiseCull ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  rs.depthBiasEnable = r.depthBiasConstant != 0 || r.depthBiasSlope != 0.0f;
  rs.depthBiasConstantFactor = DepthBiasConstantFactor(r.depthBiasConstant, VkFormat(depthFormat_));
  rs.depthBiasSlopeFactor = r.depthBiasSlope;
  rs.lineWidth = 1.0f;
  VkPipelineDepthStencilStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  ds.depthTestEnable = r.depthTest;
  ds.depthWriteEnable = r.depthWrite;
  ds.depthCompareOp = CompareOpFor(r.depthFunction);
  ds.stencilTestEnable = r.stencilTest;
  // The initialiser follows VkStencilOpState's member order: fail, pass, depth fail, compare, then
  // the masks and the reference. Pass comes before depth fail, and a swap would still compile.
  ds.front = {StencilOpFor(r.stencilFail), StencilOpFor(r.stencilPass), StencilOpFor(r.stencilDepthFail),
              CompareOpFor(r.stencilFunction), r.stencilCompareMask, r.stencilWriteMask, r.stencilReference};
  ds.back = ds.front;
  ds.maxDepthBounds = 1.0f;
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.blendEnable = r.blendEnable;
  attachment.srcColorBlendFactor = BlendFactorFor(r.sourceFactor, false);
  attachment.dstColorBlendFactor = BlendFactorFor(r.destinationFactor, false);
  attachment.colorBlendOp = BlendOpFor(r.blendEquation);
  attachment.srcAlphaBlendFactor = BlendFactorFor(r.sourceFactor, true);
  attachment.dstAlphaBlendFactor = BlendFactorFor(r.destinationFactor, true);
  attachment.alphaBlendOp = BlendOpFor(r.blendEquation);
  attachment.colorWriteMask = r.colourWriteMask & 0xF;
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  // The attachment count has to match the colour attachments of the subpass, so a depth-only pass
  // gets none.
  cb.attachmentCount = r.hasColour ? 1 : 0;
  cb.pAttachments = r.hasColour ? &attachment : nullptr;
  // These three must be set on the command buffer before a draw. The stencil reference is not
  // among them, which makes it part of the pipeline and of the record.
  const VkDynamicState dynamic[3] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                     VK_DYNAMIC_STATE_BLEND_CONSTANTS};
  PipelineStates states;
  states.vertexShader = vs;
  // The count test keeps operator[] from adding an empty entry for a module with no recorded name,
  // which then uses "main".
  states.vertexEntry = moduleEntries_.count(vs) ? moduleEntries_[vs].c_str() : "main";
  states.pixelShader = ps;
  states.pixelEntry = moduleEntries_.count(ps) ? moduleEntries_[ps].c_str() : "main";
  states.vertexInput = &vi;
  states.inputAssembly = &ia;
  states.rasterization = &rs;
  states.depthStencil = &ds;
  states.colourBlend = &cb;
  states.dynamic = dynamic;
  states.dynamicCount = 3;
  states.layout = pipelineLayout_;
  states.renderPass = GetRenderPass(VK_FORMAT_B8G8R8A8_UNORM, VkFormat(depthFormat_), r.hasColour, r.hasDepth);
  VkPipeline pipeline = VK_NULL_HANDLE;
  // A missing render pass skips creation and takes the failure path below.
  const VkResult result = states.renderPass
                              ? CreateGraphicsPipeline(device_, pipelineCache_, states, pipeline)
                              : VK_ERROR_INITIALIZATION_FAILED;
  if (result != VK_SUCCESS) {
    pipeline = VK_NULL_HANDLE;
    app::LogPrint(3, "vulkan: pipeline creation failed: VkResult %d vs %llx ps %llx", int(result),
                  static_cast<unsigned long long>(r.vertexShader), static_cast<unsigned long long>(r.pixelShader));
    // SPIR-V that makes no pipeline must not come back from the disk cache
    // at the next start: both shaders are compiled again then.
    for (VkShaderModule module : {vs, ps})
      if (const auto it = moduleCacheKeys_.find(module); it != moduleCacheKeys_.end())
        DropShaderCacheKey(it->second.first, it->second.second);
  } else {
    ++pipelinesCreated_;
    ++drawCounters_.pipelinesCreated;
    // PresentFrame tests this flag at each 300th present to decide whether to save the pipeline
    // cache.
    pipelineCacheDirty_ = true;
  }
  // Failures are stored as null too: the next draw with this key gets null as a hit, so a broken
  // combination is neither compiled nor logged again.
  drawPipelines_[key] = pipeline;
  return pipeline;
}

}  // namespace gpu
