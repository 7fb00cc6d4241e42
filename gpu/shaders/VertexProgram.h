#pragma once
// Vertex programs to HLSL: a straight-line rewrite of the console's 128-bit
// vertex microcode (a vector MAC unit and a scalar ILU unit per instruction)
// into one HLSL block per instruction. Also the declarations that every
// generated vertex and pixel shader shares (VOut, cbuffer VC, cbuffer DC) and
// the vertex input structures that the fixed-function vertex generator reuses.
//
// Generation never fails and is a pure function of its arguments and the
// active shader hooks: equal arguments give equal text. Every line ends with a
// line feed.
#include <cstdint>
#include <string>
#include <vector>

namespace gpu {

// The shared declarations: VOut, cbuffer VC and cbuffer DC (with the hooks'
// extra constants). With pointSize, VOut also carries the vertex shader's
// point size as the last member; only vertex shaders of point draws ask for
// it, the pixel shader never reads it.
std::string AppendVertexOutputDecl(bool pointSize = false);

// The support functions every generated vertex shader carries (mac_mul,
// mac_arl, magclamp, the ilu_* functions and fogfactor).
std::string AppendVertexSupportFunctions();

// The input structures and the head of "main" for the fed attributes
// (bit i of attributeMask: register i) laid out as layout says (four bits per
// register; 0: every attribute arrives as float4).
std::string AppendVertexInputs(uint16_t attributeMask, uint64_t layout);

// The register block at the top of "main": a0, R0-R11, oPos and the outputs
// with their starting values.
std::string AppendVertexRegisterBlock();

// The screen-space epilogue from oPos: the snap lines, the conversion to clip
// space, the saturated colours, the texture coordinates, the fog amount, the
// point size when asked for, and the closing brace of "main".
std::string AppendVertexEpilogue(bool pointSize = false);

// One operand (0 A, 1 B, 2 C) of an instruction's four words as an
// expression. Reads of temporaries 13-15 and of literal constant indices
// 192-255, which no register backs, read zero.
std::string TranslateVertexOperand(const uint32_t words[4], uint32_t operand, uint16_t attributeMask);

// The MAC unit's expression for operation op (0-15) over operands a, b, c.
std::string TranslateMacOperation(uint32_t op, const std::string& a, const std::string& b, const std::string& c);

// The whole vertex shader for the program tokens (four per instruction; a
// shorter tail is ignored). With points, the shader writes the point size
// (oPts.x), which a point draw needs and Vulkan otherwise leaves undefined.
std::string GenerateVertexProgramHlsl(const std::vector<uint32_t>& tokens, uint16_t attributeMask, uint64_t layout,
                                      bool points = false);

}  // namespace gpu
