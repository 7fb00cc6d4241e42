#pragma once
// gpu::SurfaceDesc: the 16-byte descriptor of a surface or texture that the
// Direct3D layer hands to the back end (CopyRects, Present) and keeps in
// GpuState for its render and depth targets.
#include <cstdint>

namespace gpu {

// The header address and copies of the header's Data, Format and Size words,
// taken when the descriptor is made. Header 0 means "no surface"; then every
// word is 0.
struct SurfaceDesc {
  uint32_t header = 0;
  uint32_t Data = 0;
  uint32_t Format = 0;
  uint32_t Size = 0;
};
static_assert(sizeof(SurfaceDesc) == 16);

// Describes the resource whose header is at guest address `header` (0 for
// none). A header that cannot be read gives its address with zero words.
SurfaceDesc MakeSurfaceDesc(uint32_t header);

}  // namespace gpu
