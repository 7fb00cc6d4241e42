// Starting with the SPIR-V cache on disk. Each start is a fresh child process
// (the memory cache starts empty, the compiler module is not loaded) that
// first creates a Vulkan device (bench/NativeVulkan.h), untimed, and then,
// timed, turns the same set of shaders into shader modules:
//  - WarmStart: our shader compiler with the disk cache in a folder that holds
//    what an earlier start wrote, each result made into a module with
//    vkCreateShaderModule, as the back end does. A warm start must compile
//    nothing: one that ran the compiler fails the benchmark.
//  - NativeLoad: the baseline, the native work the cache stands in for: the
//    same SPIR-V files read with plain open()/read()/close() and made into
//    shader modules with vkCreateShaderModule, with none of our code.
// Both time the same span: from the first shader to the last module, without
// the process start and the device creation. Within it ours also checks each
// file with the SPIR-V validator, which loads the compiler module (the
// validator is part of it) on first use; the row says so.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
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

// The HLSL of shader i of the set.
std::string ShaderText(int i, bool& pixel) {
  pixel = i % 3 != 0;
  std::string text = pixel ? lab::TypicalCombinerPixelShader() : lab::ReferenceVertexShader();
  return text + "// shader " + std::to_string(i) + "\n";
}

struct StartResult {
  bool ok = false;
  uint64_t compiles = 0;
  double seconds = 0;  // the timed span in the child
};

// A module from SPIR-V words; null when there are none or the driver refused.
VkShaderModule MakeModule(nativevk::Device& d, const std::vector<uint32_t>& words) {
  if (words.empty()) return VK_NULL_HANDLE;
  VkShaderModuleCreateInfo si{};
  si.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  si.codeSize = words.size() * 4;
  si.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  return vkCreateShaderModule(d.device, &si, nullptr, &module) == VK_SUCCESS ? module : VK_NULL_HANDLE;
}

// One start in a child process: a Vulkan device, then `words(i)` for each
// shader made into a module, timed. The parent never compiles and never loads
// Vulkan, so every child begins with an empty memory cache, an unloaded
// compiler module and a driver of its own.
StartResult Start(const std::function<std::vector<uint32_t>(int)>& words) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    gpu::SetShaderCacheDir(CacheBase(), "gpu");
    nativevk::Device d;
    bool ok = nativevk::CreateDevice(d, {}, false);
    std::vector<VkShaderModule> modules;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kShaders && ok; ++i) {
      modules.push_back(MakeModule(d, words(i)));
      ok = modules.back() != VK_NULL_HANDLE;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    for (VkShaderModule module : modules) vkDestroyShaderModule(d.device, module, nullptr);
    nativevk::DestroyDevice(d);
    const uint64_t report[3] = {ok ? 1u : 0u, gpu::ShaderCompilerRuns(), uint64_t(ns)};
    const ssize_t written = write(pipeFds[1], report, sizeof(report));
    _exit(written == sizeof(report) ? 0 : 1);
  }
  close(pipeFds[1]);
  uint64_t report[3] = {};
  const ssize_t got = pid > 0 ? read(pipeFds[0], report, sizeof(report)) : 0;
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  StartResult r;
  r.ok = got == sizeof(report) && report[0] == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  r.compiles = report[1];
  r.seconds = double(report[2]) / 1e9;
  return r;
}

// Our start: each shader through the compiler and its cache.
StartResult OurStart() {
  return Start([](int i) {
    bool pixel = false;
    const std::string text = ShaderText(i, pixel);
    std::vector<uint32_t> words;
    if (!gpu::CompileHlsl(text, "main", pixel, words, nullptr)) words.clear();
    return words;
  });
}

void WarmStart(benchmark::State& state) {
  fs::remove_all(CacheBase());
  if (!OurStart().ok) {
    state.SkipWithError("the first start failed");
    return;
  }
  double total = 0;
  uint64_t compiles = 0;
  for (auto _ : state) {
    const StartResult r = OurStart();
    if (!r.ok) {
      state.SkipWithError("a warm start failed");
      return;
    }
    if (r.compiles != 0) {
      state.SkipWithError(("a warm start ran the compiler " + std::to_string(r.compiles) +
                           " times; with the cache filled it must run it none")
                              .c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    total += r.seconds;
    compiles += r.compiles;
  }
  state.counters["compiles"] = double(compiles);
  g_warmSeconds = total / double(state.iterations());
}
BENCHMARK(WarmStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(benchsupport::Iterations(20));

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
  if (!OurStart().ok) {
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
  double total = 0;
  for (auto _ : state) {
    const StartResult r = Start([&files](int i) { return ReadWords(files[size_t(i)]); });
    if (!r.ok) {
      state.SkipWithError("a file could not be read or made into a shader module");
      return;
    }
    state.SetIterationTime(r.seconds);
    total += r.seconds;
  }
  if (state.iterations() > 0 && !state.error_occurred()) g_nativeSeconds = total / double(state.iterations());
}
BENCHMARK(NativeLoad)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(benchsupport::Iterations(20));

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_warmSeconds > 0 && g_nativeSeconds > 0)
    benchsupport::Result(
        "shader_warm_start: shader modules of a start with the SPIR-V cache (0 compiles, checked; ours loads the "
        "compiler module and validates each file) vs native reads of the same SPIR-V, both with vkCreateShaderModule",
        1000 * g_warmSeconds, 1000 * g_nativeSeconds, "ms");
  fs::remove_all(CacheBase());
  return 0;
}
