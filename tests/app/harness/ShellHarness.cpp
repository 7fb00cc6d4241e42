// The shell's test program: the product's start-up, window, loop and exit
// with stand-ins for guest preparation and boot, so tests can run the real
// windowed code without a game. Test-only; its switches are environment
// variables read here and nowhere in the product:
//   KESTREL_HARNESS_BOOT   "ok" (default), "fail", "quit" (a quit queued
//                          during boot), "present" (a presenting thread does
//                          what the first swaps do: splash minimum, handover),
//                          "exitnow" (another thread ends the process with
//                          ExitNow(0) while the loop runs, as the title's
//                          shutdown does)
//                          "stall" (boot never returns, so the main loop
//                          never takes a quit request)
//                          "crash" (a host thread named "harness-crash"
//                          writes through a null pointer with r12 holding
//                          0x05CA1AB1E0DDBA11; it reports "crash thread=<id>"
//                          first)
//   KESTREL_HARNESS_MARKER a file written by an exit handler, which only a
//                          normal C runtime exit runs (not _exit)
//   KESTREL_HARNESS_VK_INSTANCE "fail": the driver refuses to create the
//                          Vulkan instance (through the back end's function table)
// It reports on stdout: "boot hdd=<folder> hidden=<0|1> splash=<0|1> xid=<window>".
#include <SDL.h>
#include <SDL_syswm.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "app/Handover.h"
#include "app/Splash.h"
#include "app/Startup.h"
#include "app/Window.h"
#include "app/services/Exit.h"
#include "gpu/vulkan/VulkanFunctions.h"

namespace {

std::string Env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void Report(const std::string& line) {
  std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) < 0) {
  }
}

bool Prepare() { return true; }

bool Boot(const std::filesystem::path& hardDisk) {
  SDL_Window* window = app::MainWindow();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  unsigned long xid = 0;
  if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
    xid = static_cast<unsigned long>(info.info.x11.window);
  const bool hidden = (SDL_GetWindowFlags(window) & SDL_WINDOW_HIDDEN) != 0;
  Report("boot hdd=" + hardDisk.string() + " hidden=" + (hidden ? "1" : "0") +
         " splash=" + (app::SplashWindowId() ? "1" : "0") + " xid=" + std::to_string(xid));
  const std::string mode = Env("KESTREL_HARNESS_BOOT", "ok");
  if (mode == "fail") return false;
  if (mode == "stall") {
    for (;;) pause();
  }
  if (mode == "quit") {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
  }
  if (mode == "crash") {
    std::thread([] {
      pthread_setname_np(pthread_self(), "harness-crash");
      Report("crash thread=" + std::to_string(gettid()));
      asm volatile(
          "movabs $0x05CA1AB1E0DDBA11, %%r12\n\t"
          "xorl %%eax, %%eax\n\t"
          "movl $1, (%%rax)\n\t" ::: "r12", "rax", "memory");
    }).detach();
  }
  if (mode == "exitnow") {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      app::ExitNow(0);
    }).detach();
  }
  if (mode == "present") {
    std::thread([] {
      for (int frame = 0; frame < 3; ++frame) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        app::WaitSplashMinimum();
        if (app::IsHandoverPending() && frame >= 2) app::CompleteHandover();
      }
      SDL_Window* w = app::MainWindow();
      Report(std::string("presented hidden=") +
             ((SDL_GetWindowFlags(w) & SDL_WINDOW_HIDDEN) ? "1" : "0") +
             " splash=" + (app::SplashWindowId() ? "1" : "0"));
      app::RequestQuit();
    }).detach();
  }
  return true;
}

std::string g_marker;
void WriteMarker() {
  if (FILE* f = std::fopen(g_marker.c_str(), "w")) std::fclose(f);
}

VKAPI_ATTR VkResult VKAPI_CALL RefuseInstance(const VkInstanceCreateInfo*, const VkAllocationCallbacks*,
                                              VkInstance*) {
  return VK_ERROR_INCOMPATIBLE_DRIVER;
}

}  // namespace

int main(int argc, char** argv) {
  if (Env("KESTREL_HARNESS_VK_INSTANCE") == "fail") gpu::Vk().CreateInstance = RefuseInstance;
  g_marker = Env("KESTREL_HARNESS_MARKER");
  if (!g_marker.empty()) std::atexit(WriteMarker);
  app::StartupSeams seams;
  seams.prepareGuest = Prepare;
  seams.bootTitle = Boot;
  return app::MainWith(argc, argv, seams);
}
