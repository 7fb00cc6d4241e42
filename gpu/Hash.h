#pragma once
// gpu::HashBytes: the 64-bit hash of the graphics path. Shader modules and the
// SPIR-V files on disk are keyed by it, so a later run finds its files again
// only while the algorithm stays exactly as it is.
#include <cstddef>
#include <cstdint>

namespace gpu {

// Seeded hash of [data, data + length); pure, any thread, any alignment.
uint64_t HashBytes(const void* data, size_t length, uint64_t seed);

}  // namespace gpu
