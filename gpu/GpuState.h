#pragma once
// GpuState: the render state the Direct3D layer keeps for the title and hands,
// by pointer to const, to every drawing operation of gpu::Backend.
//
// The byte layout is a contract: the dirty masks name 64-byte pieces by byte
// position and the back end tracks fixed byte ranges, so every offset is
// checked below. Bit b of mask word i stands for piece 64i + b, bytes
// i*4096 + b*64 to +63; a set bit means "may have changed since the back end
// last took the masks".
//
// Threads: title threads write, some setters without d3d::DeviceMutex, while a
// draw on another thread captures. Hence state words are stored and captured
// as relaxed atomic 32-bit words (a capture sees the old or the new value of
// each word), the writer stores first and marks after, marks are set with
// sequentially consistent ORs and taken with exchanges, and a writer never
// clears a mark. The shader references change only under d3d::DeviceMutex and
// are copied by captures that hold it.
//
// A record is 46,888 bytes (8-byte aligned); instances that must sit on a
// 16-byte boundary are declared alignas(16).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "gpu/ShaderRecords.h"
#include "gpu/SurfaceDesc.h"

struct GpuState {
  struct Stream {
    uint32_t buffer;  // guest address of the vertex-buffer header
    uint32_t stride;  // bytes
  };
  struct Viewport {
    uint32_t x, y, width, height;
    float minZ, maxZ;
  };
  struct ScissorRect {
    int32_t left, top, right, bottom;
  };
  // The title's Direct3D 8 material record.
  struct Material {
    float diffuse[4], ambient[4], specular[4], emissive[4];
    float power;
  };
  // The title's Direct3D 8 light record (type 1 point, 2 spot, 3 directional).
  struct Light {
    uint32_t type;
    float diffuse[4], specular[4], ambient[4];
    float position[3], direction[3];
    float range, falloff, attenuation0, attenuation1, attenuation2, theta, phi;
  };

  static constexpr size_t kStateBytes = 46792;  // bytes before the masks
  static constexpr size_t kPieceBytes = 64;
  static constexpr uint32_t kPieceCount = 732;  // pieces that hold state
  static constexpr uint32_t kMaskWords = 12;

  uint32_t methods[2048];  // NV2A method shadow, index (method & 0x1FFC) / 4
  uint32_t renderStates[166];
  uint32_t textureStageStates[4][32];
  uint32_t textures[4];  // texture header per stage, 0 for none
  uint32_t palettes[4];  // palette header per stage, 0 for none
  Stream streams[16];
  uint32_t reserved[2];
  uint32_t baseVertexIndex;
  uint32_t vertexShaderHandle;  // bit 0 set: a shader handle; clear: an FVF code
  std::shared_ptr<gpu::VertexShader> vertexShader;
  std::shared_ptr<gpu::PixelShader> pixelShader;
  float vertexConstants[192][4];  // index = the title's register + 96
  float pixelConstants[16][4];
  Viewport viewport;
  gpu::SurfaceDesc renderTarget;
  gpu::SurfaceDesc depthSurface;
  uint32_t scissorCount;
  ScissorRect scissorRects[8];
  float transforms[512][16];  // view 2, projection 3, texture 16-19, world 256-259
  Material material;
  Light lights[8];
  uint32_t lightEnableMask;
  float screenOffset[2];
  float depthScale;
  float multisampleScale[2];
  uint32_t targetFormatFlag;
  uint32_t alignment;  // never written
  std::atomic<uint64_t> dirty[kMaskWords];

  // Default values: all zero except the viewport's 640 x 480 and maxZ 1, the
  // depth scale 16777215 and multisample scales 1; every mask bit set.
  GpuState();
  GpuState(const GpuState&) = delete;
  GpuState& operator=(const GpuState&) = delete;
};

static_assert(std::is_standard_layout_v<GpuState>, "offsetof below needs a standard-layout record");
static_assert(offsetof(GpuState, methods) == 0);
static_assert(offsetof(GpuState, renderStates) == 8192);
static_assert(offsetof(GpuState, textureStageStates) == 8856);
static_assert(offsetof(GpuState, textures) == 9368);
static_assert(offsetof(GpuState, palettes) == 9384);
static_assert(offsetof(GpuState, streams) == 9400);
static_assert(offsetof(GpuState, reserved) == 9528);
static_assert(offsetof(GpuState, baseVertexIndex) == 9536);
static_assert(offsetof(GpuState, vertexShaderHandle) == 9540);
static_assert(offsetof(GpuState, vertexShader) == 9544);
static_assert(offsetof(GpuState, pixelShader) == 9560);
static_assert(offsetof(GpuState, vertexConstants) == 9576);
static_assert(offsetof(GpuState, pixelConstants) == 12648);
static_assert(offsetof(GpuState, viewport) == 12904);
static_assert(offsetof(GpuState, renderTarget) == 12928);
static_assert(offsetof(GpuState, depthSurface) == 12944);
static_assert(offsetof(GpuState, scissorCount) == 12960);
static_assert(offsetof(GpuState, scissorRects) == 12964);
static_assert(offsetof(GpuState, transforms) == 13092);
static_assert(offsetof(GpuState, material) == 45860);
static_assert(offsetof(GpuState, lights) == 45928);
static_assert(offsetof(GpuState, lightEnableMask) == 46760);
static_assert(offsetof(GpuState, screenOffset) == 46764);
static_assert(offsetof(GpuState, depthScale) == 46772);
static_assert(offsetof(GpuState, multisampleScale) == 46776);
static_assert(offsetof(GpuState, targetFormatFlag) == 46784);
static_assert(offsetof(GpuState, alignment) == 46788);
static_assert(offsetof(GpuState, dirty) == GpuState::kStateBytes);
static_assert(sizeof(GpuState) == 46888);
static_assert(sizeof(GpuState::Material) == 68 && sizeof(GpuState::Light) == 104);
static_assert(sizeof(std::shared_ptr<gpu::VertexShader>) == 16, "a shader reference is two 8-byte words");
static_assert(std::atomic<uint64_t>::is_always_lock_free);

namespace gpu {

// Byte position of `field` (any member or element) inside `state`.
template <typename T>
size_t GpuStatePosition(const GpuState& state, const T& field) {
  return static_cast<size_t>(reinterpret_cast<const char*>(&field) - reinterpret_cast<const char*>(&state));
}

// Marks every piece that [position, position + length) touches: one OR per
// mask word, lowest word first. Length 0 marks nothing; bytes past the masks'
// reach are ignored.
void MarkGpuState(GpuState& state, size_t position, size_t length);

// Stores whole 32-bit words as relaxed atomic words, then marks them. False,
// storing nothing, unless position and length are multiples of 4 and the range
// lies in the state words clear of the shader references and the alignment word.
bool SetGpuStateBytes(GpuState& state, size_t position, const void* data, size_t length);
template <typename T>
void SetGpuStateField(GpuState& state, T& field, const T& value) {
  static_assert(sizeof(T) % 4 == 0);
  SetGpuStateBytes(state, GpuStatePosition(state, field), &value, sizeof(T));
}
// Stores one NV2A method value in the shadow and marks its piece.
void SetGpuMethod(GpuState& state, uint32_t method, uint32_t value);

// One state word as a relaxed atomic access, without marking (for writers
// that mark a larger range themselves, and for readers that may meet setters).
// A position the store rule above refuses stores nothing and reads 0.
void PutGpuStateWord(GpuState& state, size_t position, uint32_t value);
uint32_t GetGpuStateWord(const GpuState& state, size_t position);

// Shader references (d3d::DeviceMutex held): assigned, then piece 149 marked.
void SetGpuVertexShader(GpuState& state, std::shared_ptr<VertexShader> shader);
void SetGpuPixelShader(GpuState& state, std::shared_ptr<PixelShader> shader);

// The capture side: exchanges every non-zero mask word with 0 into `masks`
// (bits past the last state piece are cleared), then copies the marked pieces.
void TakeGpuStateMasks(GpuState& state, uint64_t masks[GpuState::kMaskWords]);
// Copies the pieces set in `masks` from `source` word by word (relaxed atomic
// loads) into `target`; the shader references are copied as references when
// their piece is set, which needs d3d::DeviceMutex held over `source`.
void CopyGpuStatePieces(const GpuState& source, GpuState& target, const uint64_t masks[GpuState::kMaskWords]);
// Copies all state (masks of `target` untouched).
void CopyGpuState(const GpuState& source, GpuState& target);

// First byte position below kStateBytes where `a` and `b` differ outside the
// pieces set in `masks`, or kStateBytes when every difference is marked. The
// shader references are compared as references.
size_t FindUnmarkedChange(const GpuState& a, const GpuState& b, const uint64_t masks[GpuState::kMaskWords]);

// Stores the default value into every field up to position 46787, releases
// both shader references and sets every mask bit.
void ResetGpuState(GpuState& state);

// targetFormatFlag: 1 when render state 155 is 2, a render target is set, it
// is not the device's back buffer (`backBufferHeader`), and its format code is
// 0x11, 0x12, 0x13, 0x17, 0x1C or 0x1E; else 0.
uint32_t ComputeTargetFormatFlag(const GpuState& state, uint32_t backBufferHeader);
// Recomputes the flag, stores it and marks its piece (731).
void UpdateTargetFormatFlag(GpuState& state, uint32_t backBufferHeader);

}  // namespace gpu
