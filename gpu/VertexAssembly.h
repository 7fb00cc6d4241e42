#pragma once
// Vertex assembly: how the back end feeds the title's vertex streams to the
// GPU for one draw. When every used register can be fetched as it lies, guest
// memory is bound directly (a small indexed draw over a wide range is gathered
// into compact copies first); otherwise the vertices are converted on the CPU
// into four floats per register. Primitives the GPU does not draw (line loops,
// fans, quads, quad strips, polygons) get generated index lists.
//
// Fetch formats are DXGI_FORMAT numbers (the back end maps them); the
// conversion codes tell its vertex-shader generator what to unpack.
// Everything here is pure apart from guest-memory reads through the kernel's
// bounded helpers: a stream whose vertices leave the guest space or lie on
// uncommitted pages skips the draw. Runs on the render thread, no lock.
#include <cstdint>
#include <vector>

#include "gpu/GpuState.h"
#include "gpu/ShaderRecords.h"

namespace gpu {

// DXGI_FORMAT numbers of the fetch formats.
enum FetchFormat : uint8_t {
  kFetchNone = 0,
  kFetchR32G32B32A32Float = 2,
  kFetchR32G32B32Float = 6,
  kFetchR16G16B16A16Snorm = 13,
  kFetchR16G16B16A16Sint = 14,
  kFetchR32G32Float = 16,
  kFetchR8G8B8A8Unorm = 28,
  kFetchR16G16Snorm = 37,
  kFetchR16G16Sint = 38,
  kFetchR32Float = 41,
  kFetchR32Uint = 42,
  kFetchR8G8Unorm = 49,
  kFetchR16Snorm = 58,
  kFetchR16Sint = 59,
  kFetchR8Unorm = 61,
  kFetchB8G8R8A8Unorm = 87,
};

struct VertexElementInfo {
  uint8_t fetchFormat = kFetchNone;
  uint8_t conversion = 0;  // 1 three-of-four, 2 signed int, 3 three signed ints, 4 packed, 5 x/y/w
  uint8_t bytes = 0;       // bytes the fetch format reads
};
VertexElementInfo GetVertexElementInfo(uint32_t type);

// Registers and strides of a fixed-function FVF code (stream 0); the record's
// other fields are not touched.
void FvfToDeclaration(uint32_t fvf, VertexShader& out);

struct VertexAssembly {
  struct Attribute {
    uint8_t fetchFormat = 0;
    uint8_t binding = 0;
    uint16_t offset = 0;  // bytes within the binding's vertex
  };
  struct Binding {
    const uint8_t* data = nullptr;  // first byte (guest memory or a buffer below)
    uint32_t size = 0;              // bytes, including the last element's fetch
    uint32_t stride = 0;
  };

  std::vector<uint8_t> converted;          // the CPU path's vertices
  std::vector<uint32_t> generatedIndices;
  uint16_t attributeMask = 0;              // bit r: vertex register r is used
  uint32_t vertexCount = 0;                // vertices in each binding
  uint8_t topology = 2;                    // 0 points, 1 lines, 2 triangles
  uint8_t strip = 0;
  uint8_t pretransformed = 0;
  uint64_t conversions = 0;                // code of register r in bits 4r..4r+3
  Attribute attributes[16];
  Binding bindings[16];
  uint32_t bindingCount = 0;
  const void* indexData = nullptr;
  uint8_t indices16 = 0;                   // 1: the title's u16 indices; 0: generatedIndices
  uint32_t indexCount = 0;                 // 0: draw without indices
  uint32_t drawVertexCount = 0;
  int32_t vertexOffset = 0;                // added by the GPU to every index
  std::vector<uint8_t> gather[16];         // compacted copies, one per binding

  // The device's vertex-input limits, set once by the back end and kept across
  // calls; registers beyond them take the CPU path. Defaults: the minima every
  // Vulkan device offers.
  uint32_t maxAttributeOffset = 2047;
  uint32_t maxBindingStride = 2048;
};

// True when there is something to draw. primitive: 1 points, 2 lines, 3 line
// loop, 4 line strip, 5 triangles, 6 triangle strip, 7 fan, 8 quads, 9 quad
// strip, 10 polygon. Without indices `count` vertices from `start`; with
// indices `count` u16 indices. `out` is reset first (its arrays keep their
// storage).
bool AssembleVertices(const GpuState& state, uint32_t primitive, uint32_t start, uint32_t count,
                      const uint16_t* indices, VertexAssembly& out);

// Appends the generated list of `primitive` over `count` title vertices as
// vertex numbers k (0 to count - 1); callers map each entry afterwards. Lists,
// strips and points are generated for the CPU path only.
void GenerateIndexPattern(uint32_t primitive, uint32_t count, std::vector<uint32_t>& out);

// Four floats of one element of `type` at `element` (CPU path).
void ConvertVertexElement(uint32_t type, const uint8_t* element, float out[4]);
// Bytes the CPU path reads for one element of `type`.
uint32_t ConvertedElementBytes(uint32_t type);

// Largest draw the allocating paths (gather, CPU conversion, generated
// indices) accept; a title count beyond it skips the draw.
constexpr uint32_t kMaxAssembledVertices = 1u << 22;

}  // namespace gpu
