// Cost of the title profile's pad filter per poll (the display menu, the
// Start+Back toggle, the invert-Y exchange and the page driver) with no menu
// page, with the overlay open, and with a d-pad held, against a plain copy of
// the 20-byte pad record in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/BenchSupport.h"
#include "input/PadState.h"
#include "title/DisplayMenu.h"

namespace {

input::PadState g_source;

void BM_PlainPadCopy(benchmark::State& state) {
  g_source.connected = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&g_source);
    input::PadState copy = g_source;
    benchmark::DoNotOptimize(copy);
  }
}

void RunFilter(benchmark::State& state, uint16_t buttons) {
  input::PadState pad;
  pad.connected = 1;
  pad.buttons = buttons;
  for (auto _ : state) {
    input::PadState copy = pad;
    title::FilterPadAndDriveMenus(0, &copy);
    benchmark::DoNotOptimize(copy);
  }
}

void BM_FilterNoPage(benchmark::State& state) {
  title::GetDisplayMenuState().overlay_open = false;
  RunFilter(state, 0);
}
void BM_FilterOverlayOpen(benchmark::State& state) {
  title::GetDisplayMenuState().overlay_open = true;
  RunFilter(state, 0);
  title::GetDisplayMenuState().overlay_open = false;
}
void BM_FilterDpadHeld(benchmark::State& state) {
  title::GetDisplayMenuState().overlay_open = true;
  RunFilter(state, input::kPadDpadDown);
  title::GetDisplayMenuState().overlay_open = false;
}

using benchsupport::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  title::SyncDisplayMenuFromSettings();
  benchmark::RegisterBenchmark("BM_PlainPadCopy", BM_PlainPadCopy);
  benchmark::RegisterBenchmark("BM_FilterNoPage", BM_FilterNoPage);
  benchmark::RegisterBenchmark("BM_FilterOverlayOpen", BM_FilterOverlayOpen);
  benchmark::RegisterBenchmark("BM_FilterDpadHeld", BM_FilterDpadHeld);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double base = reporter.Find("BM_PlainPadCopy");
  const std::pair<const char*, const char*> filters[] = {{"BM_FilterNoPage", "no page"},
                                                         {"BM_FilterOverlayOpen", "the overlay open"},
                                                         {"BM_FilterDpadHeld", "a d-pad held"}};
  for (const auto& [name, what] : filters)
    benchsupport::Result(std::string("title_menus: pad filter with ") + what + " vs a plain copy", reporter.Find(name),
                         base, "ns");
  return benchsupport::ExitCode();
}
