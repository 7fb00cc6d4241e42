// Starting with the SPIR-V cache on disk. Each start is a fresh child process
// (the memory cache starts empty) that compiles the same set of shaders with
// the disk cache in one folder.
//  - WarmStart: the folder holds what an earlier start wrote. The counter
//    "compiles" is the number of compiler runs of the warm start (goal: 0).
//  - NativeLoad: the baseline, the native work the cache stands in for: the
//    same SPIR-V files read with plain open()/read()/close() and made into
//    shader modules with plain vkCreateShaderModule on a device created once
//    before the timing (bench/NativeVulkan.h), with none of our code.
// The row compares the warm start's time (the whole child process) with
// NativeLoad's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/NativeVulkan.h"
#include "gpu/shaders/ShaderCompiler.h"
#include "tests/gpu/lab/ReferenceShaders.h"

namespace fs = std::filesystem;

namespace {

constexpr int kShaders = 12;
double g_warmSeconds = 0;
double g_nativeSeconds = 0;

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
  g_warmSeconds = total / double(state.iterations());
}
BENCHMARK(WarmStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(benchsupport::Iterations(20));

// The whole of a file with plain POSIX calls; empty on failure.
std::vector<uint32_t> ReadWords(const std::string& path) {
  std::vector<uint32_t> words;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return words;
  std::vector<char> bytes;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  words.resize(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

void NativeLoad(benchmark::State& state) {
  // The same files a warm start reads: those an earlier start wrote.
  fs::remove_all(CacheBase());
  if (!Start().ok) {
    state.SkipWithError("the start that writes the SPIR-V files failed");
    return;
  }
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(CacheBase(), ec))
    if (entry.path().extension() == ".spv") files.push_back(entry.path().string());
  if (files.size() != size_t(kShaders)) {
    state.SkipWithError("the cache folder does not hold one file per shader");
    return;
  }
  nativevk::Device d;
  if (!nativevk::CreateDevice(d, {}, false)) {
    nativevk::DestroyDevice(d);
    state.SkipWithError("no Vulkan device");
    return;
  }
  std::vector<VkShaderModule> modules;
  double total = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    bool ok = true;
    for (const std::string& file : files) {
      const std::vector<uint32_t> words = ReadWords(file);
      VkShaderModuleCreateInfo si{};
      si.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
      si.codeSize = words.size() * 4;
      si.pCode = words.data();
      VkShaderModule module = VK_NULL_HANDLE;
      ok &= !words.empty() && vkCreateShaderModule(d.device, &si, nullptr, &module) == VK_SUCCESS;
      modules.push_back(module);
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    for (VkShaderModule module : modules) vkDestroyShaderModule(d.device, module, nullptr);
    modules.clear();
    if (!ok) {
      state.SkipWithError("a file could not be read or made into a shader module");
      break;
    }
  }
  nativevk::DestroyDevice(d);
  if (state.iterations() > 0 && !state.error_occurred()) g_nativeSeconds = total / double(state.iterations());
}
BENCHMARK(NativeLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(benchsupport::Iterations(20));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_warmSeconds > 0 && g_nativeSeconds > 0)
    benchsupport::Result(
        "shader_warm_start: a start with the SPIR-V cache vs native reads of the same SPIR-V and vkCreateShaderModule",
        1000 * g_warmSeconds, 1000 * g_nativeSeconds, "ms");
  fs::remove_all(CacheBase());
  return 0;
}
