#pragma once
// Window sizes shared between the main thread (which owns the window and
// writes them) and the threads that derive output sizes from them (settings,
// renderer). A size is packed as one 64-bit value: width in the low 32 bits,
// height in the high 32 bits.
#include <cstdint>

namespace app {

constexpr uint64_t PackSize(uint32_t width, uint32_t height) {
  return uint64_t(width) | (uint64_t(height) << 32);
}
constexpr uint32_t PackedWidth(uint64_t size) { return uint32_t(size); }
constexpr uint32_t PackedHeight(uint64_t size) { return uint32_t(size >> 32); }

// Desktop size in pixels; 1280 x 720 until first captured. Main thread writes.
uint64_t DesktopSize();
void SetDesktopSize(uint32_t width, uint32_t height);

// Drawable size of the game window in pixels; 0 x 0 until the window exists.
// The halves are separate atomics: a reader may see a new width with an old
// height for one read.
uint64_t DrawableSize();
void SetDrawableSize(int width, int height);  // values of 0 or less become 0

}  // namespace app
