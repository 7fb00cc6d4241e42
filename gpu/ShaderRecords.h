#pragma once
// The Direct3D layer's shader records. Held through std::shared_ptr by the
// layer's handle maps, by GpuState while current, and by the back end's copies
// and queued work, so a record outlives its deletion while still in use. Apart
// from VertexShader::programHash, a record does not change once published.
#include <cstdint>
#include <vector>

namespace gpu {

struct VertexShader {
  // One vertex input register as the declaration lays it out.
  struct Register {
    int32_t stream = -1;  // -1: register not used
    uint32_t offset = 0;  // bytes within the stream's vertex
    uint32_t type = 0;    // the declaration's type byte
  };
  // A constant the declaration loads when the shader is set.
  struct ConstantWrite {
    uint32_t index = 0;
    float value[4] = {};
  };

  uint32_t handle = 0;                // the title's handle; 0 for assembled programs
  std::vector<uint32_t> declaration;  // at most 1024 tokens, end token included when present
  std::vector<uint32_t> program;      // four tokens per 16-byte instruction
  uint32_t programType = 0;           // low half of the program header; 0 without a program
  // The back end's hash of the program, 0 until its first use. Written and read
  // only on the render thread.
  uint64_t programHash = 0;
  Register registers[16];
  uint32_t strides[16] = {};
  std::vector<ConstantWrite> constantWrites;
};

// Pixel shader: the title's 240-byte register-combiner definition. Words 57-59
// map pixel constants onto the combiner factors (see PackPixelShaderConstants).
struct PixelShader {
  uint32_t handle = 0;
  uint32_t definition[60] = {};
};

}  // namespace gpu
