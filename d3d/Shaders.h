#pragma once
// The title's vertex and pixel shaders: host records (gpu::VertexShader,
// gpu::PixelShader) held by the handle maps, by GpuState while current and by
// the back end's queued work. Every hook holds d3d::DeviceMutex for its whole
// body; the maps and the 136-slot program memory are touched only under it.
//
// Handles are guest addresses of 16-byte system-pool blocks, so they stay
// unique while the shader lives; a vertex-shader handle has bit 0 set. A
// failed block allocation fails the create with 0x8007000E and writes 0.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gpu/ShaderRecords.h"
#include "kernel/X86Context.h"

namespace d3d {

// (declaration address, program address, handle out address, usage).
// eax 0x8876086C when the out address is not writable or a non-zero
// declaration or program address cannot be read. A program of more than 136
// instructions gets a handle but is refused: SetVertexShader with it binds no
// record, so its draws are skipped (logged once per process).
void CreateVertexShader(X86Context& ctx, uint8_t* mem);
void DeleteVertexShader(X86Context& ctx, uint8_t* mem);       // (handle)
// (handle, buffer, size address): the size protocol; 0x88760867 when the
// buffer is too small, 0x8876086C when the size word is not writable.
void GetVertexShaderFunction(X86Context& ctx, uint8_t* mem);
void SetVertexShader(X86Context& ctx, uint8_t* mem);          // (handle or FVF code)
void LoadVertexShader(X86Context& ctx, uint8_t* mem);         // (handle, first slot)
// (handle or 0, slot): assembles the program at the slot with the handle's
// (or the current) declaration; 0x8876086C for a slot above 135 or an
// unknown handle.
void SelectVertexShader(X86Context& ctx, uint8_t* mem);
// (definition address, handle out address).
void CreatePixelShader(X86Context& ctx, uint8_t* mem);
void DeletePixelShader(X86Context& ctx, uint8_t* mem);        // (handle)
// (handle or 0): a handle of CreatePixelShader or the address of the title's
// own pixel-shader object (+8: its 240-byte definition). A deleted handle or
// an object whose definition cannot be read binds no shader.
void SetPixelShader(X86Context& ctx, uint8_t* mem);
// (first register, data address, count).
void SetPixelShaderConstant(X86Context& ctx, uint8_t* mem);

// Parses declaration tokens (up to 0xFFFFFFFF or the end) into registers,
// strides and constant writes of `out`.
void ParseVertexDeclaration(const uint32_t* tokens, size_t count, gpu::VertexShader& out);
// Byte size of a declaration data type.
uint32_t DeclarationTypeSize(uint32_t type);

// The selection key of an assembled program: nested HashBytes of the program,
// the registers (16 x 12 bytes) and the strides (16 x 4 bytes).
uint64_t SelectionKey(const uint32_t* program, size_t words, const gpu::VertexShader& declaration);

// The record of a vertex-shader handle, empty when unknown (tests, the title
// layer). Takes d3d::DeviceMutex.
std::shared_ptr<gpu::VertexShader> FindVertexShader(uint32_t handle);
std::shared_ptr<gpu::PixelShader> FindPixelShader(uint32_t handle);
// Word `i` (0-543) of the program memory. Takes d3d::DeviceMutex.
uint32_t ProgramSlotWord(uint32_t i);

constexpr uint32_t kProgramSlots = 136;
constexpr uint32_t kAssembledProgramType = 0x2078;

}  // namespace d3d
