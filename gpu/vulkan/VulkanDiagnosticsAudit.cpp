/*
 * Saves what went into an early draw as numbered files: the pixel shader text and key, the
 * constants, the state blocks, the stage 0 texture and the images bound around it. AuditDraw
 * claims an index and fills auditFolder_, auditIndex_ and auditState_, which AuditTargetImage
 * reads, so they must be set before the first image is written. ReadPalette serves the decoding of
 * a paletted stage 0 texture. A file that cannot be written is passed over and the rest are still
 * tried.
 */
#include "gpu/vulkan/VulkanBackend.h"

#include <algorithm>
#include <system_error>

#include "app/services/Log.h"
#include "gpu/GpuState.h"
#include "gpu/ShaderRecords.h"
#include "gpu/TextureDecode.h"
#include "gpu/TextureFormats.h"
#include "gpu/shaders/PixelShader.h"
#include "gpu/shaders/ShaderKeys.h"
#include "gpu/vulkan/VulkanDiagnostics.h"
#include "kernel/GuestMemory.h"

namespace gpu {

namespace {

// The 256 palette entries of a P8 texture: as many as the palette header's
// top two bits say (256, 128, 64 or 32), the rest zero. False when the
// palette's memory cannot be read.
bool ReadPalette(uint32_t paletteHeader, uint32_t entries[256]) {
  std::fill(entries, entries + 256, 0u);
  uint32_t words[2] = {};
  if (!paletteHeader || !kernel::ReadGuest(paletteHeader, words, sizeof words)) return false;
  // The shift is the value of the top two bits: words[0] = 0x80000000 gives 2, so 256 >> 2 = 64
  // entries, or 256 bytes, are read. The other 192 entries keep the zeros filled in above.
  const uint32_t count = 256u >> (words[0] >> 30);
  return kernel::ReadGuest(kernel::PhysicalToVirtual(words[1]), entries, count * 4);
}

}  // namespace

void VulkanBackend::AuditDraw(const GpuState* state, const PixelShaderKey* key, const AuditTexture& texture0,
                              const void* drawConstants) {
  if (auditRoot_.empty() || !state || AuditedDrawCount().load() >= kAuditedDraws) return;
  // A folder that cannot be made costs the audit, never the draw (this runs
  // on the render thread, where an escaping error would end the process).
  std::error_code ec;
  const std::filesystem::path folder(auditRoot_);
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    static std::atomic<int> logged{0};
    if (logged.fetch_add(1) < 4)
      app::LogPrint(2, "vk-audit: folder %s cannot be made (%s); draw not audited", folder.c_str(),
                    ec ? ec.message().c_str() : "not a folder");
    return;
  }
  // The load at the top only saves work; this fetch_add hands out the indexes. Two callers that
  // both loaded 8 get 8 and 9, and the second leaves below. Claiming after the folder exists keeps
  // a folder failure from using up an index.
  const uint32_t index = AuditedDrawCount().fetch_add(1);
  if (index >= kAuditedDraws) return;
  auditFolder_ = folder;
  auditIndex_ = index;

  if (key) {
    const std::string hlsl = GeneratePixelShaderHlsl(*key);
    WriteAuditFile(folder, index, "pixel.hlsl", hlsl.data(), hlsl.size());
    WriteAuditFile(folder, index, "pixel-key.bin", key, sizeof *key);
  }
  if (drawConstants) WriteAuditFile(folder, index, "draw-constants.bin", drawConstants, kDrawConstantsSize);
  WriteAuditFile(folder, index, "render-state.bin", state->renderStates, sizeof state->renderStates);
  WriteAuditFile(folder, index, "texture-states.bin", state->textureStageStates, sizeof state->textureStageStates);
  if (state->pixelShader)
    WriteAuditFile(folder, index, "pixel-definition.bin", state->pixelShader->definition,
                   sizeof state->pixelShader->definition);
  if (state->vertexShader && !state->vertexShader->program.empty())
    WriteAuditFile(folder, index, "vertex-program.bin", state->vertexShader->program.data(),
                   state->vertexShader->program.size() * 4);

  auditState_ = std::fopen((folder / (std::to_string(index) + "_state.txt")).c_str(), "w");
  if (auditState_)
    std::fprintf(auditState_, "present %llu rt %08X\n", static_cast<unsigned long long>(presentCount_),
                 state->renderTarget.Data);
  if (passColour_) AuditTargetImage(passColour_->image, "target");

  TextureInfo info;
  if (texture0.header && DecodeTextureHeader(texture0.header, info)) {
    if (auditState_)
      std::fprintf(auditState_, "texture0 header %08X data %08X format %X size %ux%u pitch %u target %d\n",
                   texture0.header, info.data, info.format, info.width, info.height, info.pitch,
                   texture0.isTarget ? 1 : 0);
    if (!texture0.isTarget) {
      uint64_t available = 0;
      const uint8_t* data = GuestTextureData(info, available);
      uint32_t palette[256];
      // The palette array is filled only for format 0x0B. For other formats, or when the palette
      // cannot be read, the decoder gets null rather than the unfilled array.
      const bool paletted = info.format == 0x0B && ReadPalette(texture0.palette, palette);
      std::vector<uint8_t> decoded;
      uint32_t pitch = 0;
      if (data && UnswizzleTexture(info, 0, 0, data, available, paletted ? palette : nullptr, decoded, pitch)) {
        WriteAuditFile(folder, index, "texture0-decoded.bin", decoded.data(), decoded.size());
        if (auditState_) std::fprintf(auditState_, "decoded-pitch %u\n", pitch);
      }
    }
  }
  // The bound view is matched by handle against each Target's own image, its sampleCopy and the
  // cached uploads; the file name records which kind matched.
  if (texture0.view) {
    for (auto& [targetKey, target] : targets_) {
      if (target.image.view == texture0.view) AuditTargetImage(target.image, "stage0-target");
      if (target.sampleCopy.view == texture0.view) AuditTargetImage(target.sampleCopy, "stage0-feedback");
    }
    for (auto& [textureKey, entry] : textureCache_)
      if (entry.image.view == texture0.view) AuditTargetImage(entry.image, "stage0-upload");
  }
  if (auditState_) std::fclose(auditState_);
  // AuditTargetImage tests this pointer before printing, so it must not outlive the close.
  auditState_ = nullptr;
  app::LogPrint(4, "vk-audit: draw %u captured", index);
}

void VulkanBackend::AuditTargetImage(ImageRes& image, const char* name) {
  if (image.format != VK_FORMAT_B8G8R8A8_UNORM || !image.image) return;
  const VkImageLayout remembered = VkImageLayout(image.layout);
  std::vector<uint8_t> pixels;
  if (ReadImageToHost(image, pixels)) {
    WriteAuditFile(auditFolder_, auditIndex_, (std::string(name) + ".bgra").c_str(), pixels.data(), pixels.size());
    if (auditState_) std::fprintf(auditState_, "%s %u %u\n", name, image.width, image.height);
  }
  // Puts the image back into the layout it had before the read-back, for the commands that follow.
  // UNDEFINED is left out because Vulkan does not allow it as the new layout of a transition.
  if (remembered != VK_IMAGE_LAYOUT_UNDEFINED) TransitionImage(image, remembered);
}

}  // namespace gpu
