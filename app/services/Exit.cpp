/*
 * Ends the process after running a small fixed table of callbacks. Hooks run before the trace and
 * the log flush, so anything they log is still written out.
 */
#include "app/services/Exit.h"

#include <atomic>
#include <cstdio>

#include "app/services/Log.h"
#include "app/services/RenderTrace.h"
#include "platform/Process.h"

namespace app {
namespace {
std::atomic<void (*)()> g_hooks[kMaxExitHooks];
std::atomic<int> g_hookCount{0};
}  // namespace

bool AddExitHook(void (*hook)()) {
  if (!hook) return false;
  for (int i = 0; i < g_hookCount.load(); ++i)
    if (g_hooks[i].load() == hook) return true;
  // Claims a slot atomically; a ninth hook gets slot 8, is refused, and the count returns to 8.
  const int slot = g_hookCount.fetch_add(1);
  if (slot >= kMaxExitHooks) {
    g_hookCount.store(kMaxExitHooks);
    return false;
  }
  g_hooks[slot].store(hook);
  return true;
}

void RunExitHooks() {
  const int count = g_hookCount.load() < kMaxExitHooks ? g_hookCount.load() : kMaxExitHooks;
  // A slot is counted before its pointer is stored, so it may still be null.
  for (int i = 0; i < count; ++i)
    if (auto hook = g_hooks[i].load()) hook();
}

void ExitNow(int code) {
  RunExitHooks();
  WriteRenderTrace();
  LogPrint(4, "Exit (%d)", code);
  FlushLog();
  std::fflush(stdout);
  platform::ExitImmediately(code);
}

}  // namespace app
