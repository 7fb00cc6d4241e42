#pragma once
// The pure parts of the present path: where the front picture lands in the
// output image, which display aspect it is fitted to, which of its rows are
// shown, and the seam through which the shell feeds the overlay frame its
// platform data (so the render thread never calls SDL itself).
#include <cstdint>

namespace gpu {

struct OverlayVulkanContext;

struct Target;

// A rectangle of the output image in pixels (fractions allowed).
struct PresentRect {
  float x = 0.0f, y = 0.0f, width = 0.0f, height = 0.0f;
};

// The largest rectangle of aspect `aspect` (width over height) that fits a
// width x height image, centred: the rest is left to black bars. An aspect
// that is not a positive finite number fills the whole image.
PresentRect FitPresentRect(float aspect, uint32_t width, uint32_t height);

// The display aspect a front Target that is not widened is fitted into: the
// `aspect_ratio` setting, or for "auto" (and anything unknown) the aspect
// override when set, else 16:9 on a widescreen policy and 4:3 otherwise.
float PresentTargetAspect();

// The aspect of the front picture: a widened Target shows all of its width
// (the guest picture plus both margins), whatever the setting says.
float FrontPictureAspect(const Target& target);

// The source rectangle (u, v, width, height) in texture coordinates: the rows
// the title profile names (first row, row count) out of `guestHeight`, or the
// whole picture when the count or the guest height is 0.
void PresentSourceRows(uint32_t firstRow, uint32_t rowCount, uint32_t guestHeight, float uvrect[4]);

// Where one present put the front picture: the source rows, the display
// aspect and the output rectangle (for the every-60th present line).
struct FrontPicture {
  float uvrect[4] = {0.0f, 0.0f, 1.0f, 1.0f};
  float aspect = 0.0f;
  PresentRect fit;
};

// The acquire of a window image waits in steps of this many nanoseconds and
// gives up after kAcquireSteps of them, so a surface that never hands out an
// image again cannot hold the render thread, and every title wait behind it.
inline constexpr uint64_t kAcquireStepNs = 100'000'000;
inline constexpr uint32_t kAcquireSteps = 20;

// Starts Dear ImGui's Vulkan renderer on the back end's overlay record (its
// device, queue, descriptor pool, render pass and image counts). The caller
// holds app::ImGuiMutex with a context current. False when the renderer
// refused.
bool InitOverlayRenderer(const OverlayVulkanContext& overlay);

// The shell's platform part of the overlay frame (display size, time step,
// mouse), gathered from what its main thread saw. Called by Present on the
// render thread with app::ImGuiMutex held, after Present has set the display
// size to the output image and the time step from its own clock; null (the
// default) keeps those. Set once at start-up, before the render thread runs.
using OverlayPlatformFrame = void (*)();
void SetOverlayPlatformFrame(OverlayPlatformFrame frame);

}  // namespace gpu
