#pragma once
// The title's render-state, texture-stage, transform, material and light
// setters. Each stores into GpuState and marks what it changed and, where the
// title's library reads the value back, also into the library's own array.
// Render states 92-135 and texture-stage states 0-21 reach GpuState from the
// library's arrays through SyncGuestStates at every draw as well.
//
// All are hook-table entries (X86Context&, mem) on the calling title thread.
// None takes d3d::DeviceMutex except render state 155 (which recomputes
// targetFormatFlag from the render target) and the light copies.
#include <cstdint>

#include "kernel/X86Context.h"

namespace d3d {

// ecx method, edx value; pops the return address only.
void WriteMethod(X86Context& ctx, uint8_t* mem);
// (state, value): states 0-91 go to the method the library's encoding table
// names, 92-165 to renderStates; above 165 nothing.
void SetRenderState(X86Context& ctx, uint8_t* mem);
// Render state `state` = `value` as SetRenderState does it (callers outside
// the hooks: the pixel shader's texture modes).
void ApplyRenderState(uint32_t state, uint32_t value);

// One hook per render state with a hook of its own: (value).
void SetRenderState136(X86Context& ctx, uint8_t* mem);
void SetRenderState137(X86Context& ctx, uint8_t* mem);
void SetRenderState138(X86Context& ctx, uint8_t* mem);
void SetRenderState139(X86Context& ctx, uint8_t* mem);
void SetRenderState140(X86Context& ctx, uint8_t* mem);
void SetRenderState141(X86Context& ctx, uint8_t* mem);
void SetRenderState142(X86Context& ctx, uint8_t* mem);
void SetRenderState143(X86Context& ctx, uint8_t* mem);
void SetRenderState144(X86Context& ctx, uint8_t* mem);
void SetRenderState145(X86Context& ctx, uint8_t* mem);
void SetRenderState146(X86Context& ctx, uint8_t* mem);
void SetRenderState147(X86Context& ctx, uint8_t* mem);
void SetRenderState148(X86Context& ctx, uint8_t* mem);
void SetRenderState150(X86Context& ctx, uint8_t* mem);
void SetRenderState151(X86Context& ctx, uint8_t* mem);
void SetRenderState152(X86Context& ctx, uint8_t* mem);
void SetRenderState153(X86Context& ctx, uint8_t* mem);
void SetRenderState154(X86Context& ctx, uint8_t* mem);
void SetRenderState155(X86Context& ctx, uint8_t* mem);
void SetRenderState156(X86Context& ctx, uint8_t* mem);
void SetRenderState157(X86Context& ctx, uint8_t* mem);
void SetRenderState158(X86Context& ctx, uint8_t* mem);
void SetRenderState159(X86Context& ctx, uint8_t* mem);
void SetRenderState160(X86Context& ctx, uint8_t* mem);
void SetRenderState161(X86Context& ctx, uint8_t* mem);
void SetRenderState162(X86Context& ctx, uint8_t* mem);
void SetRenderState163(X86Context& ctx, uint8_t* mem);
void SetRenderState164(X86Context& ctx, uint8_t* mem);
void SetRenderState165(X86Context& ctx, uint8_t* mem);

// Texture-stage states; the stage is taken & 3. (stage, value) for 28, 29,
// 30; (stage, state, value) for 22To27 (other states ignored) and the general
// hook (states 0-31). 28 and the general hook also write the library's array.
void SetTextureStageState28(X86Context& ctx, uint8_t* mem);
void SetTextureStageState22To27(X86Context& ctx, uint8_t* mem);
void SetTextureStageState29(X86Context& ctx, uint8_t* mem);
void SetTextureStageState30(X86Context& ctx, uint8_t* mem);
void SetTextureStageState(X86Context& ctx, uint8_t* mem);

// (index 0-9, matrix address): 64 bytes to the library's transform and the
// mapped GpuState slot. eax 0x8876086C, nothing changed, when the matrix
// cannot be read.
void SetTransform(X86Context& ctx, uint8_t* mem);
// GpuState transform slot of library index 0-9 (view 2, projection 3,
// texture 16-19, world 256-259); -1 above 9.
int TransformSlot(uint32_t index);
// (material address): 68 bytes; eax 0x8876086C when they cannot be read.
void SetMaterial(X86Context& ctx, uint8_t* mem);
// (index, light address) and (index, enable): copy under d3d::DeviceMutex,
// then continue into the library's own function through its guest import
// with the register file unchanged; that function pops the arguments.
void SetLight(X86Context& ctx, uint8_t* mem);
void LightEnable(X86Context& ctx, uint8_t* mem);

// Two ignored arguments.
void Stub99(X86Context& ctx, uint8_t* mem);
// Ends the process: the index data this hook stands for is unknown here.
[[noreturn]] void IndexDataUnavailable(X86Context& ctx, uint8_t* mem);

// A symbol the title layer's configuration must locate, with its guest
// address, -1 when unknown.
struct ImageSymbol {
  const char* name;
  int32_t address;
};
// Logs "<module>: <name> is unknown for this image, add it to the config"
// (level 3) for every record with address -1, flushes the log and aborts.
[[noreturn]] void FailOnUnknownImageSymbols(const char* module, const ImageSymbol* records, uint32_t count);

// Copies the library's render states 92-135 and texture-stage states 0-21 of
// each stage into GpuState where they differ, marking only what it copied.
// Called before every draw with d3d::DeviceMutex held.
void SyncGuestStates();

}  // namespace d3d
