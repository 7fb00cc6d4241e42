/*
 * Loads saved pipeline cache bytes and returns them only when their header matches the current
 * device. LoadPipelineCacheData reads the file under a size cap, then PipelineCacheMismatch
 * compares the header with the identity that PipelineCacheDeviceOf copied from the device
 * properties. A reason string carries the outcome, and an empty one means the data is accepted.
 */
#include "gpu/vulkan/PipelineCacheFile.h"

#include <cerrno>
#include <cstring>

#include "app/services/Log.h"
#include "platform/Files.h"

namespace gpu {

namespace {

// VkPipelineCacheHeaderVersionOne: length, version, vendor, device, UUID.
constexpr size_t kHeaderBytes = 16 + VK_UUID_SIZE;

// Least significant byte first on any host: bytes 32, 0, 0, 0 give 32. The uint8_t cast stops a
// negative char from sign-extending, and the caller must ensure four bytes exist at the offset.
uint32_t Le32(const std::string& data, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(data[at + size_t(i)]);
  return v;
}

}  // namespace

PipelineCacheDevice PipelineCacheDeviceOf(const VkPhysicalDeviceProperties& properties) {
  PipelineCacheDevice device;
  device.vendorId = properties.vendorID;
  device.deviceId = properties.deviceID;
  std::memcpy(device.cacheUuid, properties.pipelineCacheUUID, VK_UUID_SIZE);
  return device;
}

std::string PipelineCacheMismatch(const std::string& data, const PipelineCacheDevice& device) {
  // Guards the fixed offsets read below, which end at byte 32.
  if (data.size() < kHeaderBytes) return "shorter than its header";
  const uint32_t length = Le32(data, 0);
  // A header longer than 32 bytes is accepted as long as it fits in the data.
  if (length < kHeaderBytes || length > data.size()) return "header length " + std::to_string(length);
  const uint32_t version = Le32(data, 4);
  if (version != VK_PIPELINE_CACHE_HEADER_VERSION_ONE) return "header version " + std::to_string(version);
  if (Le32(data, 8) != device.vendorId) return "another vendor";
  if (Le32(data, 12) != device.deviceId) return "another device";
  if (std::memcmp(data.data() + 16, device.cacheUuid, VK_UUID_SIZE) != 0) return "another driver's cache UUID";
  return {};
}

std::string LoadPipelineCacheData(const std::filesystem::path& path, const PipelineCacheDevice& device) {
  std::string data;
  std::string reason;
  switch (platform::ReadRegularFile(path.string(), kMaxPipelineCacheBytes, data)) {
    case platform::ReadOutcome::Missing: return {};
    case platform::ReadOutcome::NotAFile: reason = "not a regular file"; break;
    case platform::ReadOutcome::TooLarge:
      reason = "larger than " + std::to_string(kMaxPipelineCacheBytes) + " bytes";
      break;
    // errno must still be the one left by the read, so no other call may come before this.
    case platform::ReadOutcome::Failed: reason = std::string("unreadable: ") + std::strerror(errno); break;
    case platform::ReadOutcome::Read: reason = PipelineCacheMismatch(data, device); break;
  }
  if (reason.empty()) return data;
  app::LogPrint(4, "vulkan: %s ignored (%s); starting with an empty pipeline cache", path.string().c_str(),
                reason.c_str());
  return {};
}

}  // namespace gpu
