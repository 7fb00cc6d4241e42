// HLSL to SPIR-V for one typical generated combiner pixel shader.
//  - Glslc: the distribution's glslc compiling the text with the same options
//    (HLSL, Vulkan 1.2, performance optimisation, the register bindings), one
//    process per compile: the baseline.
//  - InProcess: gpu::CompileHlsl through the compiler module beside this
//    program, every iteration a new text (a changed comment) so the memory
//    cache never answers; no disk cache. The counter "vs_glslc" is
//    time(in process) / time(glslc); the goal is at most 1.0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "bench/BenchSupport.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "tests/gpu/lab/ReferenceShaders.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

double g_glslcSeconds = 0;

fs::path Scratch() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kestrel-bench-shaderc-" + std::to_string(getpid()));
    fs::create_directories(d);
    std::ofstream(d / "shader.hlsl") << lab::TypicalCombinerPixelShader();
    return d;
  }();
  return dir;
}

bool RunGlslc() {
  const std::string input = (Scratch() / "shader.hlsl").string();
  const std::string output = (Scratch() / "shader.spv").string();
  std::vector<std::string> args = {"glslc", "-x", "hlsl", "-fshader-stage=frag", "--target-env=vulkan1.2", "-O",
                                   "-fhlsl-iomap", "-fcbuffer-binding-base", "0", "-ftexture-binding-base", "2",
                                   "-fsampler-binding-base", "6", "-fimage-binding-base", "10",
                                   "-fuav-binding-base", "10", "-fentry-point=main", input, "-o", output};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "glslc", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void Glslc(benchmark::State& state) {
  if (!RunGlslc()) {
    state.SkipWithError("glslc is not installed or failed (apt-get install glslc)");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!RunGlslc()) {
      state.SkipWithError("glslc failed");
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  g_glslcSeconds = total / double(state.iterations());
}
BENCHMARK(Glslc)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(benchsupport::MinTime(2.0));

void InProcess(benchmark::State& state) {
  const std::string text = lab::TypicalCombinerPixelShader();
  std::vector<uint32_t> words;
  std::string error;
  // The first compile of a process sets the compiler up; a running program
  // pays that once, so it is not part of the per-shader cost.
  if (!gpu::CompileHlsl(text, "main", true, words, &error)) {
    state.SkipWithError(("no compiler module beside the benchmark: " + error).c_str());
    return;
  }
  uint64_t n = 0;
  double total = 0;
  for (auto _ : state) {
    const std::string variant = text + "// " + std::to_string(++n) + "\n";
    const auto start = std::chrono::steady_clock::now();
    if (!gpu::CompileHlsl(variant, "main", true, words, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double seconds = total / double(state.iterations());
  if (g_glslcSeconds > 0) {
    state.counters["vs_glslc"] = seconds / g_glslcSeconds;
    benchsupport::Result(state, "shader_compile: HLSL to SPIR-V in process vs a glslc process", 1000 * seconds,
                         1000 * g_glslcSeconds, "ms", benchsupport::AtMost(1.0));
  }
  state.counters["spirv_bytes"] = double(words.size() * 4);
}
BENCHMARK(InProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(benchsupport::MinTime(2.0));

}  // namespace

int main(int argc, char** argv) {
  const int exitCode = benchsupport::RunAll(argc, argv);
  fs::remove_all(Scratch());
  return exitCode;
}
