#pragma once
// gpu::HashBytes: the one 64-bit hash of the graphics path. It keys shader
// modules, pipelines, samplers and the SPIR-V files on disk, and notices changed
// guest memory. Cache files found again by a later run depend on these exact
// values, so the algorithm is part of the on-disk format: never change it.
#include <cstddef>
#include <cstdint>

namespace gpu {

// Seeded hash of [data, data + length). Pure: no state, no allocation, any
// thread, any alignment. Reads no byte outside the range; length 0 does not
// read data at all. Derived keys pass one hash as the seed of the next.
uint64_t HashBytes(const void* data, size_t length, uint64_t seed);

}  // namespace gpu
