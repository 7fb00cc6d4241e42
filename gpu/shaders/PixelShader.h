#pragma once
// Pixel shaders to HLSL: the frame every generated pixel shader shares (the
// declarations, the support functions, the texture and sampler registers, the
// prologue of "main", the alpha test, the final-colour hook) around one of two
// bodies: the texture address stages with the register combiners when a pixel
// shader is bound, or the fixed-function texture stage cascade. Also the
// render-scale edge fix, which patches a generated text at its marker lines.
//
// Generation never fails and is a pure function of the key and the active
// shader hooks.
#include <string>

#include "gpu/shaders/ShaderKeys.h"

namespace gpu {

// The whole pixel shader for the key, the edge fix applied when the key asks.
std::string GeneratePixelShaderHlsl(const PixelShaderKey& key);

// The text with the edge fix applied: VOut gains the screen-space record "e"
// of where each vertex was and where the snap moved it, the vertex epilogues
// fill it, and the pixel shader un-stretches its texture coordinates with it.
// Each step changes nothing when its marker is absent, so either half of a
// shader pair may go through it.
std::string AppendEdgeFix(std::string text);

// Replaces the first occurrence of marker in text by before + marker + after;
// leaves text unchanged when the marker does not occur.
void InsertAroundMarker(std::string& text, const char* marker, const char* before, const char* after);

// The suffix of stage N's coordinates: " / texsize[N].xy" for a linear
// texture, then " + texsize[N].zw".
std::string StageCoordinateSuffix(const PixelShaderKey& key, uint32_t stage);

}  // namespace gpu
