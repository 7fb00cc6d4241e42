// SHA-1 throughput on 64 MiB against coreutils `sha1sum` in the same run.
// The baseline hashes a file in the page cache from a fresh process; ours reads
// the same file in 1 MiB pieces and hashes it, so both pay for the reads. The
// counter "vs_sha1sum" is the best baseline time / our best time (>= 1 means
// we are faster), with the two run in alternation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "kernel/Crypto.h"

extern char** environ;

namespace {

constexpr size_t kSize = size_t{64} << 20;
std::string g_path;
double g_baselineSeconds = 0;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kSize);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < d.size(); i += 8) {
      const uint64_t v = rng();
      for (int b = 0; b < 8; ++b) d[i + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    return d;
  }();
  return data;
}

void WriteFile() {
  char pattern[] = "/tmp/kestrel-sha1-bench-XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) std::abort();
  const auto& d = Data();
  size_t done = 0;
  while (done < d.size()) {
    const ssize_t n = write(fd, d.data() + done, d.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  g_path = pattern;
}

// Runs `sha1sum` on the file once; returns the wall time, or -1 when it failed.
double RunSha1sum() {
  const auto start = std::chrono::steady_clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = g_path;
  char prog[] = "sha1sum";
  char* argv[] = {prog, path.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sha1sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Sha1sum(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = RunSha1sum();
    if (seconds < 0) {
      state.SkipWithError("sha1sum failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

double HashFile() {
  const auto start = std::chrono::steady_clock::now();
  const int fd = open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  static std::vector<uint8_t> buffer(size_t{1} << 20);
  kernel::Sha1Context context;
  kernel::Sha1Init(context);
  for (;;) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    kernel::Sha1Update(context, buffer.data(), static_cast<uint64_t>(n));
  }
  close(fd);
  uint8_t digest[20];
  kernel::Sha1Final(context, digest);
  benchmark::DoNotOptimize(digest);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration also runs the baseline once (outside our timing), so both
// sides see the same machine load; the ratio compares the best of each.
void BM_KernelSha1File(benchmark::State& state) {
  kernel::Sha1AllowShaExtensions(state.range(0) != 0);
  state.SetLabel(state.range(0) ? "SHA instructions when present" : "portable");
  double best = 1e9, baseline = g_baselineSeconds > 0 ? g_baselineSeconds : 1e9;
  for (auto _ : state) {
    const double seconds = HashFile();
    best = std::min(best, seconds);
    state.SetIterationTime(seconds);
    const double other = RunSha1sum();
    if (other > 0) baseline = std::min(baseline, other);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  if (baseline < 1e9) {
    state.counters["vs_sha1sum"] = baseline / best;
    benchsupport::Result(state, std::string("kernel_sha1: 64 MiB file, ") +
                             (state.range(0) ? "SHA instructions when present" : "portable") + ", vs sha1sum",
                         1000 * best, 1000 * baseline, "ms");
  }
  kernel::Sha1AllowShaExtensions(true);
}

void BM_KernelSha1Memory(benchmark::State& state) {
  kernel::Sha1AllowShaExtensions(state.range(0) != 0);
  const auto& d = Data();
  for (auto _ : state) {
    uint8_t digest[20];
    kernel::Sha1(d.data(), d.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  kernel::Sha1AllowShaExtensions(true);
  state.SetLabel(state.range(0) ? "SHA instructions when present" : "portable");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

}  // namespace

int main(int argc, char** argv) {
  WriteFile();
  benchmark::Initialize(&argc, argv);
  // The baseline's best of several runs, measured first so our rows can
  // report their ratio.
  double best = 1e9;
  for (int i = 0; i < benchsupport::Iterations(7); ++i) {
    const double seconds = RunSha1sum();
    if (seconds < 0) break;
    best = std::min(best, seconds);
  }
  g_baselineSeconds = best < 1e9 ? best : 0;
  benchmark::RegisterBenchmark("BM_Sha1sum", BM_Sha1sum)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_KernelSha1File", BM_KernelSha1File)->Arg(0)->Arg(1)->MinTime(benchsupport::MinTime(1.0))->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_KernelSha1Memory", BM_KernelSha1Memory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
  benchsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  unlink(g_path.c_str());
  return benchsupport::ExitCode();
}
