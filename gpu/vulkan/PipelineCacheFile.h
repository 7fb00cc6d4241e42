#pragma once
// pipeline.bin, the saved data of the back end's VkPipelineCache. The file is
// not trusted: it is read only as a regular file of bounded size (a FIFO or a
// huge sparse file in its place must not stall or end the start), and its
// header must name this device before the driver sees the data, since drivers
// need not check it. Anything else starts an empty cache, with one log line.
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace gpu {

// Real drivers' caches reach tens of megabytes; more than this is no cache.
inline constexpr size_t kMaxPipelineCacheBytes = 256u * 1024 * 1024;

// What the header of data for this device holds.
struct PipelineCacheDevice {
  uint32_t vendorId = 0;
  uint32_t deviceId = 0;
  uint8_t cacheUuid[VK_UUID_SIZE] = {};
};

PipelineCacheDevice PipelineCacheDeviceOf(const VkPhysicalDeviceProperties& properties);

// Why data cannot seed this device's cache ("" when it can): its header
// (length, header version one, vendor, device, pipeline-cache UUID) must be
// whole and name this device.
std::string PipelineCacheMismatch(const std::string& data, const PipelineCacheDevice& device);

// The initial data for this device's cache from the file at path: its bytes
// when it is a regular file within the cap whose header matches, else empty.
// A missing file is silent (a first start); every other refusal logs one
// line naming the reason and that the cache starts empty.
std::string LoadPipelineCacheData(const std::filesystem::path& path, const PipelineCacheDevice& device);

}  // namespace gpu
