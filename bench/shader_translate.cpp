// The shader translators' cost against the compile step they feed.
//  - CompileTypical: gpu::CompileHlsl of the typical combiner pixel shader
//    (a new comment every iteration, so no cache answers): the baseline.
//  - GenerateTypical: gpu::GeneratePixelShaderHlsl of that shader's key. Its
//    counter "vs_compile" is time(generate) / time(compile), and "hlsl_per_s"
//    the texts generated per second.
//  - Sweep: compiling the pre-generated texts of the sweep (every texture
//    address mode on every stage shape, every vertex MAC and ILU pair) with a
//    fresh comment, the baseline, against generating and compiling the same
//    sweep; "vs_compile_only" is time(translate and compile) / time(compile
//    alone).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "gpu/shaders/PixelShader.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "gpu/shaders/VertexProgram.h"

namespace {

double g_compileSeconds = 0;
uint64_t g_serial = 0;

// Two texture stages, a cube and a depth compare, two combiner stages and a
// final combiner with the V1+R0 sum and the E*F product.
gpu::PixelShaderKey TypicalKey() {
  gpu::PixelShaderKey key{};
  key.programmable = 1;
  key.combinerCount = 2 | (1u << 8);
  key.textureModes = 1u | (1u << 5) | (3u << 10) | (2u << 15);
  key.stageInfo.stages[0] = {1, 0, 0, 0};
  key.stageInfo.stages[1] = {1, 1, 0, 0};
  key.stageInfo.stages[2] = {3, 0, 0, 0};
  key.stageInfo.stages[3] = {1, 0, 1, 0};
  key.alphaKillMask = 1;
  key.rgbInputs[0] = 0xC8C4C9C1u;
  key.rgbOutputs[0] = 0x0C00;
  key.alphaInputs[0] = 0xD8D4CA21u;
  key.alphaOutputs[0] = 0x0C00;
  key.rgbInputs[1] = 0x4C4ACBC5u;
  key.rgbOutputs[1] = (1u << 13) | (1u << 14) | 0x0D00;
  key.alphaInputs[1] = 0xDCDB0000u;
  key.alphaOutputs[1] = 0x00C0;
  key.finalInputsAbcd = 0xC3CCCECFu;
  key.finalInputsEfg = 0xCDC3DC00u;
  return key;
}

struct SweepItem {
  std::string text;
  bool pixel;
};

std::vector<SweepItem> Sweep() {
  std::vector<SweepItem> items;
  const gpu::StageTexture shapes[] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, gpu::kStageSpread}, {1, 0, 1, 0},
                                      {2, 0, 0, 0}, {3, 0, 0, 0}};
  for (uint32_t mode = 0; mode < 32; ++mode) {
    for (const auto& shape : shapes) {
      gpu::PixelShaderKey key = TypicalKey();
      const uint32_t stage = mode == 11 ? 2 : 3;
      key.textureModes = 1u | (17u << 5) | (17u << 10);
      key.textureModes = (key.textureModes & ~(31u << (5 * stage))) | (mode << (5 * stage));
      key.inputTexture = (1u << 16) | ((stage == 2 ? 1u : 2u) << 20);
      key.stageInfo.stages[stage] = shape;
      items.push_back({gpu::GeneratePixelShaderHlsl(key), true});
    }
  }
  for (uint32_t mac = 0; mac < 16; ++mac) {
    for (uint32_t ilu = 0; ilu < 8; ++ilu) {
      // MAC and ILU into R3 and R1, written to oT0 and oPos.
      const std::vector<uint32_t> tokens = {0, (ilu << 25) | (mac << 21) | (5u << 13), (1u << 26) | (2u << 11),
                                            (1u << 28) | (0xFu << 24) | (3u << 20) | (0xFu << 16) | (0xFu << 12) |
                                                (1u << 11) | (9u << 3) | 1u};
      items.push_back({gpu::GenerateVertexProgramHlsl(tokens, 0x1, 0), false});
    }
  }
  return items;
}

bool CompileFresh(const std::string& text, bool pixel) {
  std::vector<uint32_t> words;
  std::string error;
  const std::string unique = text + "// " + std::to_string(++g_serial) + "\n";
  return gpu::CompileHlsl(unique, "main", pixel, words, &error);
}

void CompileTypical(benchmark::State& state) {
  const std::string text = gpu::GeneratePixelShaderHlsl(TypicalKey());
  if (!CompileFresh(text, true)) {
    state.SkipWithError("the typical shader does not compile (is libkestrel-shaderc.so beside the program?)");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(CompileFresh(text, true));
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_compileSeconds = total / double(state.iterations());
}
BENCHMARK(CompileTypical)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(benchsupport::MinTime(1.0));

void GenerateTypical(benchmark::State& state) {
  const gpu::PixelShaderKey key = TypicalKey();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(gpu::GeneratePixelShaderHlsl(key));
  const double each =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / double(state.iterations());
  state.counters["hlsl_per_s"] = 1.0 / each;
  if (g_compileSeconds > 0) {
    state.counters["vs_compile"] = each / g_compileSeconds;
    benchsupport::Result(state, "shader_translate: generating the typical pixel shader's HLSL vs compiling it",
                         1000 * each, 1000 * g_compileSeconds, "ms");
  }
}
BENCHMARK(GenerateTypical)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both halves in one benchmark, alternating which runs first: the compiler
// slows a little as a process compiles more, which would otherwise favour
// whichever half ran first.
void Sweep(benchmark::State& state) {
  const std::vector<SweepItem> pregenerated = Sweep();
  double compileOnly = 0, translateAndCompile = 0;
  bool compileFirst = true;
  for (auto _ : state) {
    for (int half = 0; half < 2; ++half) {
      const bool compileHalf = (half == 0) == compileFirst;
      const auto start = std::chrono::steady_clock::now();
      if (compileHalf) {
        for (const SweepItem& item : pregenerated) benchmark::DoNotOptimize(CompileFresh(item.text, item.pixel));
      } else {
        const std::vector<SweepItem> items = Sweep();
        for (const SweepItem& item : items) benchmark::DoNotOptimize(CompileFresh(item.text, item.pixel));
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      (compileHalf ? compileOnly : translateAndCompile) += seconds;
    }
    compileFirst = !compileFirst;
  }
  const double n = double(state.iterations());
  state.counters["shaders"] = double(pregenerated.size());
  state.counters["compile_only_ms"] = compileOnly / n * 1e3;
  state.counters["translate_and_compile_ms"] = translateAndCompile / n * 1e3;
  state.counters["vs_compile_only"] = translateAndCompile / compileOnly;
  benchsupport::Result(state, "shader_translate: translating and compiling the sweep vs compiling it alone",
                       translateAndCompile / n * 1e3, compileOnly / n * 1e3, "ms");
}
BENCHMARK(Sweep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(benchsupport::Iterations(4));

}  // namespace

int main(int argc, char** argv) { return benchsupport::RunAll(argc, argv); }
