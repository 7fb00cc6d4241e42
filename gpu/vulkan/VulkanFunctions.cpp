/*
 * Holds one shared table of Vulkan functions, created on first use and reset by assigning a fresh
 * one.
 */
#include "gpu/vulkan/VulkanFunctions.h"

namespace gpu {

VulkanFunctions& Vk() {
  static VulkanFunctions table;
  return table;
}

void ResetVulkanFunctions() { Vk() = VulkanFunctions{}; }

}  // namespace gpu
