#include "gpu/vulkan/VulkanBackend.h"

#include <mutex>

namespace gpu {

// The CPU side is the only record of an image's layout. A segment that never
// reached the GPU ran none of its barriers, so every image it moved is still
// in the layout it had before the segment first touched it; those records are
// put back, or the next barrier would name a layout the image is not in.
void VulkanBackend::NoteLayoutChange(const ImageRes& image) {
  segmentLayouts_.try_emplace(image.image, image.layout);
}

void VulkanBackend::ForgetImageLayout(VkImage image) {
  if (image) segmentLayouts_.erase(image);
}

void VulkanBackend::RestoreLayoutsAfterFailedSubmit() {
  if (segmentLayouts_.empty()) return;
  auto restore = [&](ImageRes& image) -> bool {
    if (!image.image) return false;
    const auto it = segmentLayouts_.find(image.image);
    if (it == segmentLayouts_.end()) return false;
    image.layout = it->second;
    return true;
  };
  for (auto& [key, target] : targets_) {
    restore(target.image);
    restore(target.sampleCopy);
  }
  for (auto& [key, entry] : textureCache_) {
    // The upload of a texture touched in the dropped segment never happened:
    // its next content check must upload again rather than trust the hash.
    if (restore(entry.image)) {
      entry.contentHash = ~entry.contentHash;
      entry.lastCheck = 0;
    }
  }
  {
    std::lock_guard<std::mutex> lock(readBackMutex_);
    for (auto& [address, record] : readBackRecords_) restore(record.resolve);
  }
  restore(offscreen_);
  restore(gammaLut_);
  // The LUT's upload may have been in the dropped work: fill it again.
  if (segmentLayouts_.count(gammaLut_.image)) gammaChanged_ = true;
  restore(nullTexture_);
  segmentLayouts_.clear();
}

}  // namespace gpu
