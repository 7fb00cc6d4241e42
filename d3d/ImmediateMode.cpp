// Immediate mode: vertex attributes sent as commands, collected per vertex and
// drawn as one user-pointer draw through a temporary vertex shader.
#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "app/services/Log.h"
#include "d3d/Device.h"
#include "d3d/Draws.h"
#include "d3d/PushBuffer.h"
#include "gpu/GpuState.h"

namespace d3d {
namespace {

constexpr uint32_t kFourFloats = 0x42;
constexpr size_t kVertexFloats = 64;
std::atomic<int> pretransformedLines{0};
std::atomic<int> droppedLines{0};

float AsFloat(uint32_t value) {
  float f;
  std::memcpy(&f, &value, 4);
  return f;
}

// A temporary record per (base record, attribute mask); the reference keeps
// the base alive, so its address stays a valid identity.
struct TemporaryShader {
  std::shared_ptr<gpu::VertexShader> base;
  std::shared_ptr<gpu::VertexShader> shader;
};
std::map<std::pair<const gpu::VertexShader*, uint32_t>, TemporaryShader>& TemporaryShaders() {
  static auto* cache = new std::map<std::pair<const gpu::VertexShader*, uint32_t>, TemporaryShader>;
  return *cache;
}

std::shared_ptr<gpu::VertexShader> TemporaryFor(const std::shared_ptr<gpu::VertexShader>& base, uint32_t mask) {
  TemporaryShader& entry = TemporaryShaders()[{base.get(), mask}];
  if (entry.shader) return entry.shader;
  auto shader = std::make_shared<gpu::VertexShader>();
  if (base) {
    shader->program = base->program;
    shader->programType = base->programType;
  }
  uint32_t stride = 0;
  for (uint32_t j = 0; j < 16; ++j) {
    if (!(mask >> j & 1)) continue;
    shader->registers[j] = {0, stride, kFourFloats};
    stride += 16;
  }
  shader->strides[0] = stride;
  entry = {base, shader};
  return shader;
}

// Bytes per packed vertex: four floats per written attribute.
uint32_t StrideOf(uint32_t mask) { return 16 * uint32_t(std::popcount(mask)); }

// Stores one component; with a primitive open the attribute counts as
// written, and completing the position emits a vertex. One draw copies at
// most kUserRingHalf bytes, so no more vertices are kept than fit there at
// the stride written so far (the stride only grows while the primitive is
// open); the rest are counted and dropped.
void Store(uint32_t attribute, uint32_t component, float value, bool completes) {
  ImmediateModeRecord& im = ImmediateMode;
  im.attributes[attribute][component] = value;
  if (im.primitive == 0) return;
  im.mask |= 1u << attribute;
  if (!completes || attribute != 0) return;
  if (im.vertices.size() / kVertexFloats < kUserRingHalf / StrideOf(im.mask))
    im.vertices.insert(im.vertices.end(), &im.attributes[0][0], &im.attributes[0][0] + kVertexFloats);
  else
    ++im.dropped;
}

}  // namespace

ImmediateModeRecord ImmediateMode;

bool ApplyImmediateMethod(uint32_t method, uint32_t value) {
  ImmediateModeRecord& im = ImmediateMode;
  const float f = AsFloat(value);
  if (method == 0x17FC) {
    if (value != 0)
      OpenImmediatePrimitive(value);
    else
      DrawImmediate();
  } else if (method >= 0x1500 && method <= 0x150B) {
    im.attributes[0][3] = 1.0f;
    Store(0, (method - 0x1500) / 4, f, method == 0x1508);
  } else if (method >= 0x1518 && method <= 0x1527) {
    Store(0, (method - 0x1518) / 4, f, method == 0x1524);
  } else if (method >= 0x1880 && method <= 0x18FF) {
    const uint32_t attribute = (method & 0x78) / 8;
    im.attributes[attribute][2] = 0.0f;
    im.attributes[attribute][3] = 1.0f;
    Store(attribute, (method & 4) / 4, f, (method & 4) != 0);
  } else if (method >= 0x1940 && method <= 0x197F) {
    const uint32_t attribute = (method & 0x3C) / 4;
    for (uint32_t k = 0; k < 3; ++k) im.attributes[attribute][k] = float((value >> (8 * k)) & 0xFF) / 255.0f;
    Store(attribute, 3, float(value >> 24) / 255.0f, true);
  } else if (method >= 0x1A00 && method <= 0x1AFF) {
    const uint32_t component = (method >> 2) & 3;
    Store((method & 0xF0) / 16, component, f, component == 3);
  } else {
    return false;
  }
  return true;
}

void OpenImmediatePrimitive(uint32_t primitive) {
  ImmediateModeRecord& im = ImmediateMode;
  im.primitive = primitive;
  im.mask = 0;
  im.dropped = 0;
  im.vertices.clear();
}

std::vector<uint8_t> PackImmediateVertices(uint32_t primitive) {
  const ImmediateModeRecord& im = ImmediateMode;
  const uint32_t stride = StrideOf(im.mask);
  const size_t kept = im.vertices.size() / kVertexFloats;
  const size_t count = std::min<size_t>(kept, DrawableVertices(primitive, kUserRingHalf, stride));
  std::vector<uint8_t> packed;
  packed.reserve(count * stride);
  for (size_t v = 0; v < count; ++v) {
    const float* vertex = im.vertices.data() + v * kVertexFloats;
    for (uint32_t j = 0; j < 16; ++j) {
      if (!(im.mask >> j & 1)) continue;
      const auto* bytes = reinterpret_cast<const uint8_t*>(vertex + 4 * j);
      packed.insert(packed.end(), bytes, bytes + 16);
    }
  }
  return packed;
}

void DrawImmediate() {
  ImmediateModeRecord& im = ImmediateMode;
  const uint32_t primitive = std::exchange(im.primitive, 0);
  if (primitive == 0) return;
  const uint32_t count = uint32_t(im.vertices.size() / kVertexFloats);
  if (count == 0) return;
  GpuState& state = State();
  if ((state.vertexShaderHandle & 0xF) == 4 && Within(pretransformedLines, 1))
    app::LogPrint(1, "d3d: pretransformed immediate mode vertices are not supported");

  const std::shared_ptr<gpu::VertexShader> kept = state.vertexShader;
  const uint32_t keptHandle = state.vertexShaderHandle;
  const std::shared_ptr<gpu::VertexShader> base = (keptHandle & 1) ? kept : nullptr;
  const uint32_t mask = im.mask;
  std::shared_ptr<gpu::VertexShader> temporary = TemporaryFor(base, mask);

  const uint32_t stride = temporary->strides[0];
  // Local: a draw issued while this one walks must not move these bytes.
  const std::vector<uint8_t> packed = PackImmediateVertices(primitive);
  const uint32_t drawn = uint32_t(packed.size() / stride);
  if (drawn < uint64_t{count} + im.dropped && Within(droppedLines, 8))
    app::LogPrint(1, "d3d: immediate-mode primitive %u draws %u of its %llu vertices, the rest do not fit one draw",
                  primitive, drawn, static_cast<unsigned long long>(uint64_t{count} + im.dropped));
  if (drawn == 0) return;

  gpu::SetGpuVertexShader(state, std::move(temporary));
  gpu::SetGpuStateField(state, state.vertexShaderHandle, keptHandle | 1);
  // The title's shader comes back also when the draw throws.
  struct Restore {
    GpuState& state;
    std::shared_ptr<gpu::VertexShader> shader;
    uint32_t handle;
    ~Restore() {
      gpu::SetGpuVertexShader(state, std::move(shader));
      gpu::SetGpuStateField(state, state.vertexShaderHandle, handle);
    }
  } restore{state, kept, keptHandle};
  DrawVerticesUPCore(primitive, drawn, packed.data(), stride);
}

}  // namespace d3d
