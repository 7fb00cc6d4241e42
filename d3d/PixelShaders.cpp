#include "d3d/Shaders.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "app/services/Log.h"
#include "d3d/ColorPacking.h"
#include "d3d/Device.h"
#include "d3d/StateSetters.h"
#include "gpu/GpuState.h"
#include "kernel/GuestMemory.h"

namespace d3d {
namespace {

constexpr uint32_t kDefinitionBytes = 240;

// Under d3d::DeviceMutex; never destroyed (queued work may hold records).
struct PixelShaderTables {
  std::unordered_map<uint32_t, std::shared_ptr<gpu::PixelShader>> handles;
  // The title's own pixel-shader objects, by guest address.
  std::unordered_map<uint32_t, std::shared_ptr<gpu::PixelShader>> guestObjects;
  // Handles deleted since they were made: their pool block is free, so a
  // title that sets one again holds a stale handle, not an object address.
  std::unordered_set<uint32_t> deleted;
};
PixelShaderTables& Tables() {
  static PixelShaderTables* tables = new PixelShaderTables;
  return *tables;
}

std::atomic<int> g_unusableLines{0};

// Method-shadow word of each definition word; 0 for word 54 (render state
// 136) and the constant mappings 57-59, which are not written.
uint32_t DefinitionMethod(uint32_t word) {
  if (word < 8) return 0x260 + 4 * word;
  if (word < 10) return 0x288 + 4 * (word - 8);
  if (word < 18) return 0xA60 + 4 * (word - 10);
  if (word < 26) return 0xA80 + 4 * (word - 18);
  if (word < 34) return 0xAA0 + 4 * (word - 26);
  if (word < 42) return 0xAC0 + 4 * (word - 34);
  if (word == 42) return 0x17F8;
  if (word < 45) return 0x1E20 + 4 * (word - 43);
  if (word < 53) return 0x1E40 + 4 * (word - 45);
  if (word == 53) return 0x1E60;
  if (word == 55) return 0x1E74;
  if (word == 56) return 0x1E78;
  return 0;
}

// The record of the title's object at `object`, remade when its definition
// changed; empty when the object or its definition cannot be read.
std::shared_ptr<gpu::PixelShader> GuestObjectShader(uint32_t object) {
  uint32_t definition = 0;
  const uint8_t* bytes = nullptr;
  if (kernel::TryRead(object + 8, definition)) bytes = kernel::GuestSpan(definition, kDefinitionBytes);
  if (!bytes) return nullptr;
  std::shared_ptr<gpu::PixelShader>& record = Tables().guestObjects[object];
  if (!record || std::memcmp(record->definition, bytes, kDefinitionBytes) != 0) {
    auto made = std::make_shared<gpu::PixelShader>();
    made->handle = object;
    std::memcpy(made->definition, bytes, kDefinitionBytes);
    record = std::move(made);
  }
  return record;
}

void WriteDefinition(GpuState& state, const gpu::PixelShader& shader) {
  for (uint32_t word = 0; word < 57; ++word) {
    if (word == 54) {
      ApplyRenderState(136, shader.definition[54]);
      continue;
    }
    gpu::SetGpuMethod(state, DefinitionMethod(word), shader.definition[word]);
  }
}

}  // namespace

void CreatePixelShader(X86Context& ctx, uint8_t*) {
  const uint32_t definition = HookArg(ctx, 0);
  const uint32_t out = HookArg(ctx, 1);
  uint32_t eax = 0;
  {
    const DeviceLock lock;
    auto shader = std::make_shared<gpu::PixelShader>();
    if (!kernel::GuestSpan(out, 4) || !kernel::ReadGuest(definition, shader->definition, kDefinitionBytes)) {
      eax = kInvalidCall;
    } else if (const uint32_t block = kernel::AllocateSystemMemory(16, 16); block == 0) {
      kernel::WriteU32(out, 0);
      eax = kOutOfMemory;
    } else {
      shader->handle = block;
      Tables().handles[block] = shader;
      Tables().deleted.erase(block);
      kernel::WriteU32(out, block);
    }
  }
  HookReturn(ctx, eax, 2);
}

void DeletePixelShader(X86Context& ctx, uint8_t*) {
  const uint32_t handle = HookArg(ctx, 0);
  {
    const DeviceLock lock;
    if (Tables().handles.erase(handle) != 0) {
      kernel::FreeSystemMemory(handle);
      Tables().deleted.insert(handle);
    }
  }
  HookReturn(ctx, 0, 1);
}

void SetPixelShader(X86Context& ctx, uint8_t*) {
  const uint32_t handle = HookArg(ctx, 0);
  {
    const DeviceLock lock;
    GpuState& state = State();
    gpu::SetGpuPixelShader(state, nullptr);
    if (handle != 0) {
      std::shared_ptr<gpu::PixelShader> shader;
      const auto it = Tables().handles.find(handle);
      if (it != Tables().handles.end()) {
        shader = it->second;
      } else if (!(Tables().deleted.count(handle) && kernel::QueryAllocationSize(handle) == 0)) {
        // A deleted handle whose block nobody took again is stale; anything
        // else is the title's own object, read only where it is committed.
        shader = GuestObjectShader(handle);
      }
      if (shader) {
        gpu::SetGpuPixelShader(state, shader);
        WriteDefinition(state, *shader);
      } else if (Within(g_unusableLines, 8)) {
        app::LogPrint(1, "d3d: SetPixelShader with unusable handle %08X, no pixel shader bound", handle);
      }
    }
  }
  HookReturn(ctx, 0, 1);
}

void SetPixelShaderConstant(X86Context& ctx, uint8_t*) {
  const uint32_t first = HookArg(ctx, 0);
  const uint32_t data = HookArg(ctx, 1);
  const uint32_t count = HookArg(ctx, 2);
  uint32_t eax = 0;
  {
    const DeviceLock lock;
    GpuState& state = State();
    if (first < 16 && count != 0) {
      const uint32_t n = std::min<uint32_t>(count, 16 - first);
      const uint8_t* bytes = kernel::GuestSpan(data, 16 * uint64_t{n});
      if (bytes) {
        gpu::SetGpuStateBytes(state, gpu::GpuStatePosition(state, state.pixelConstants[first]), bytes, 16 * n);
      } else {
        eax = kInvalidCall;
      }
    }
    PackPixelShaderConstants(state, first, count);
    gpu::MarkGpuState(state, 0xA40, 0xAC0 - 0xA40);
    gpu::MarkGpuState(state, 0x1E00, 0x40);
  }
  HookReturn(ctx, eax, 3);
}

std::shared_ptr<gpu::PixelShader> FindPixelShader(uint32_t handle) {
  const DeviceLock lock;
  const auto it = Tables().handles.find(handle);
  return it == Tables().handles.end() ? nullptr : it->second;
}

}  // namespace d3d
