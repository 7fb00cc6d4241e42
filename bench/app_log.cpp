// Cost of one kept log line (formatted, written to the file, flushed, copied
// to stderr) and of one dropped line, against a plain fprintf of the same line
// to a buffered file in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench/BenchSupport.h"
#include "app/services/Log.h"

namespace {

std::filesystem::path g_dir;
std::FILE* g_plain = nullptr;

void BM_PlainFprintf(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    std::fprintf(g_plain, "[%9.3f] %s%s %d took %.3f ms\n", 1.234, "", "frame", i++, 16.6);
  }
}
BENCHMARK(BM_PlainFprintf);

void BM_LogPrintKept(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) app::LogPrint(4, "frame %d took %.3f ms", i++, 16.6);
}
BENCHMARK(BM_LogPrintKept);

void BM_LogPrintDropped(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) app::LogPrint(1, "frame %d took %.3f ms", i++, 16.6);
}
BENCHMARK(BM_LogPrintDropped);

using benchsupport::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  g_dir = std::filesystem::temp_directory_path() / ("bench-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(g_dir);
  g_plain = std::fopen((g_dir / "plain.log").c_str(), "w");
  app::OpenLogFile(g_dir.string(), "bench", false);
  // Kept lines also go to stderr; keep them off the terminal.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fclose(g_plain);
  std::filesystem::remove_all(g_dir);

  const double base = reporter.Find("BM_PlainFprintf");
  benchsupport::Result("app_log: kept LogPrint vs plain fprintf", reporter.Find("BM_LogPrintKept"), base, "ns");
  benchsupport::Result("app_log: dropped LogPrint vs plain fprintf", reporter.Find("BM_LogPrintDropped"), base, "ns");
  return benchsupport::ExitCode();
}
