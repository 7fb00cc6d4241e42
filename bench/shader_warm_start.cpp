// Starting with the SPIR-V cache on disk. Each start is a fresh child process
// (the memory cache starts empty) that compiles the same set of shaders with
// the disk cache in one folder.
//  - ColdStart: the folder is emptied first, so every shader is compiled: the
//    baseline.
//  - WarmStart: the folder holds what an earlier start wrote. The counter
//    "compiles" is the number of compiler runs of the warm start (goal: 0) and
//    "vs_cold" is time(warm start) / time(cold start).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "bench/BenchSupport.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "tests/gpu/lab/ReferenceShaders.h"

namespace fs = std::filesystem;

namespace {

constexpr int kShaders = 12;
double g_coldSeconds = 0;

fs::path CacheBase() {
  static const fs::path dir = fs::temp_directory_path() / ("kestrel-bench-warm-" + std::to_string(getpid()));
  return dir;
}

struct StartResult {
  bool ok = false;
  uint64_t compiles = 0;
  double seconds = 0;
};

// One start in a child process; the parent never compiles, so every child
// begins with an empty memory cache and an unloaded compiler module.
StartResult Start() {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    gpu::SetShaderCacheDir(CacheBase(), "gpu");
    bool ok = true;
    std::vector<uint32_t> words;
    for (int i = 0; i < kShaders; ++i) {
      const bool pixel = i % 3 != 0;
      std::string text = pixel ? lab::TypicalCombinerPixelShader() : lab::ReferenceVertexShader();
      text += "// shader " + std::to_string(i) + "\n";
      ok &= gpu::CompileHlsl(text, "main", pixel, words, nullptr);
    }
    uint64_t report[2] = {ok ? 1u : 0u, gpu::ShaderCompilerRuns()};
    ssize_t written = write(pipeFds[1], report, sizeof(report));
    _exit(written == sizeof(report) ? 0 : 1);
  }
  close(pipeFds[1]);
  uint64_t report[2] = {};
  ssize_t got = read(pipeFds[0], report, sizeof(report));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  StartResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  r.ok = got == sizeof(report) && report[0] == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.compiles = report[1];
  return r;
}

void ColdStart(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    fs::remove_all(CacheBase());
    StartResult r = Start();
    if (!r.ok) {
      state.SkipWithError("a start failed to compile (is the compiler module beside the benchmark?)");
      return;
    }
    total += r.seconds;
    state.counters["compiles"] = double(r.compiles);
  }
  g_coldSeconds = total / double(state.iterations());
}
BENCHMARK(ColdStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(benchsupport::Iterations(5));

void WarmStart(benchmark::State& state) {
  fs::remove_all(CacheBase());
  if (!Start().ok) {
    state.SkipWithError("the first start failed");
    return;
  }
  double total = 0;
  uint64_t compiles = 0;
  for (auto _ : state) {
    StartResult r = Start();
    if (!r.ok) {
      state.SkipWithError("a warm start failed");
      return;
    }
    total += r.seconds;
    compiles += r.compiles;
  }
  state.counters["compiles"] = double(compiles);
  if (g_coldSeconds > 0) {
    state.counters["vs_cold"] = total / double(state.iterations()) / g_coldSeconds;
    benchsupport::Result("shader_warm_start: a start with the SPIR-V cache vs one without",
                         1000 * total / double(state.iterations()), 1000 * g_coldSeconds, "ms");
  }
}
BENCHMARK(WarmStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(benchsupport::Iterations(20));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(CacheBase());
  return 0;
}
