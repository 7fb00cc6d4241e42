#pragma once
// The register combiners of a bound pixel shader: up to eight general stages,
// each an RGB and an alpha half that read four inputs from the register file,
// form two products (or dot products) and their sum or a choice between them,
// and write up to three registers; then the final combiner that declares
// "outc". Every stage computes all its results before writing any, as the
// hardware reads a stage's inputs before it writes its outputs.
#include <cstdint>
#include <string>

#include "gpu/shaders/ShaderKeys.h"

namespace gpu {

struct CombinerContext {
  explicit CombinerContext(const PixelShaderKey& k) : key(k) {}
  const PixelShaderKey& key;
  uint32_t stage = 0;  // 0-7 a general stage, 8 the final combiner
  std::string e, f;    // the final combiner's E and F inputs (register 15 reads E * F)
  bool clampSum = false, complementV1 = false, complementR0 = false;  // register 14
  std::string text;    // the stage blocks so far
};

// One input: register (0-15), channel bit, mapping bits (0-7) and whether it
// feeds an alpha half (or G).
std::string CombinerInputExpr(const CombinerContext& context, uint32_t reg, uint32_t channel, uint32_t mapping,
                              bool alpha);

// x wrapped in output mapping o, where mapping is the output word shifted
// right by 12 and masked with 0x38 (so o = mapping >> 3).
std::string CombinerOutputMapping(const std::string& x, uint32_t mapping);

// Appends one half's temporaries to context.text and returns its writes.
std::string EmitCombinerStage(CombinerContext& context, uint32_t inputs, uint32_t outputs, bool alpha);

// The lines that declare and set "outc".
std::string EmitFinalCombiner(CombinerContext& context);

// All general stages and the final combiner of the key.
std::string EmitCombiners(const PixelShaderKey& key);

}  // namespace gpu
