// Cost of one pad read as XInputGetState makes it (input::GetPadState), on
// port 0 from the keyboard and mouse alone and with an SDL virtual gamepad
// arbitrated against them, and on port 1 from the gamepad alone, with the
// product's pad filter in place; against a plain copy of the 20-byte pad
// record in the same run.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/BenchSupport.h"
#include "app/services/TitleProfile.h"
#include "input/Desktop.h"
#include "input/Gamepads.h"
#include "title/TitleServices.h"

namespace {

input::PadState g_source;

void BM_PlainPadCopy(benchmark::State& state) {
  g_source.connected = 1;
  g_source.thumbLY = 32767;
  for (auto _ : state) {
    benchmark::DoNotOptimize(&g_source);
    input::PadState copy = g_source;
    benchmark::DoNotOptimize(copy);
  }
}

void BM_GetPadStateKeyboard(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(input::GetPadState(0));
}

void BM_GetPadStateArbitrated(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(input::GetPadState(0));
}

void BM_GetPadStateGamepad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(input::GetPadState(1));
}

using benchsupport::RatioReporter;

// A focused window with W held: the keyboard report does its full work.
void HoldForward() {
  SDL_Event focus{};
  focus.type = SDL_WINDOWEVENT;
  focus.window.event = SDL_WINDOWEVENT_FOCUS_GAINED;
  input::HandleDesktopEvent(focus);
  SDL_Event key{};
  key.type = SDL_KEYDOWN;
  key.key.state = SDL_PRESSED;
  key.key.keysym.scancode = SDL_SCANCODE_W;
  input::HandleDesktopEvent(key);
}

int AttachVirtualPad() {
  SDL_VirtualJoystickDesc desc{};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = "bench pad";
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  if (index >= 0) input::HandleGamepadDevice(SDL_JoystickGetDeviceInstanceID(index), true);
  return index;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  app::FillTitleLayerHooks(&title::FillProfileHooks);
  HoldForward();

  // Port 0 with the keyboard alone, before any controller exists.
  benchmark::RegisterBenchmark("BM_PlainPadCopy", BM_PlainPadCopy);
  benchmark::RegisterBenchmark("BM_GetPadStateKeyboard", BM_GetPadStateKeyboard);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();

  input::InitGamepads();
  const bool gamepads = input::GamepadsStarted() && AttachVirtualPad() >= 0 && AttachVirtualPad() >= 0;
  if (gamepads) {
    benchmark::RegisterBenchmark("BM_GetPadStateArbitrated", BM_GetPadStateArbitrated);
    benchmark::RegisterBenchmark("BM_GetPadStateGamepad", BM_GetPadStateGamepad);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchsupport::Error(std::string("no virtual gamepads: ") + SDL_GetError());
  }
  benchmark::Shutdown();

  const double base = reporter.Find("BM_PlainPadCopy");
  const std::pair<const char*, const char*> reads[] = {{"BM_GetPadStateKeyboard", "port 0 from the keyboard"},
                                                       {"BM_GetPadStateArbitrated", "port 0 keyboard and gamepad"},
                                                       {"BM_GetPadStateGamepad", "port 1 from a gamepad"}};
  for (const auto& [name, what] : reads)
    if (gamepads || std::string(name) == "BM_GetPadStateKeyboard")
      benchsupport::Result(std::string("input_pad_state: pad read, ") + what + ", vs a plain copy",
                           reporter.Find(name), base, "ns");
  return benchsupport::ExitCode();
}
