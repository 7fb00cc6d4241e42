/*
 * Holds the desktop and drawable sizes in atomics, so threads read them without a lock; the
 * desktop's width and height share one value and therefore change together.
 */
#include "app/WindowState.h"

#include <atomic>

namespace app {
namespace {
std::atomic<uint64_t> g_desktop{PackSize(1280, 720)};
std::atomic<int32_t> g_drawableWidth{0};
std::atomic<int32_t> g_drawableHeight{0};
}  // namespace

uint64_t DesktopSize() { return g_desktop.load(); }

void SetDesktopSize(uint32_t width, uint32_t height) { g_desktop.store(PackSize(width, height)); }

uint64_t DrawableSize() {
  return PackSize(uint32_t(g_drawableWidth.load()), uint32_t(g_drawableHeight.load()));
}

void SetDrawableSize(int width, int height) {
  g_drawableWidth.exchange(width > 0 ? width : 0);
  g_drawableHeight.exchange(height > 0 ? height : 0);
}

}  // namespace app
