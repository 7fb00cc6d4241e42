#pragma once
// The display settings menu: the player's choice of resolution, window mode,
// frame-rate lock, vertical sync, aspect and 3D render scale, edited from the
// debug overlay and from the port's second Audio/Video page. A change is
// applied at once and must be kept within 15 seconds, else it is reverted;
// settings.toml is written only on keep.
//
// Threads: the pad filter runs on the title's polling thread, the per-frame
// step and the overlay on the present path. Every field of the menu record is
// an atomic of its own width (no ordering between fields is relied on); apply,
// keep and revert are serialised with each other, and the settings record they
// write is itself safe to read from any thread.
#include <atomic>
#include <cstdint>
#include <string>

#include "app/services/Settings.h"
#include "input/PadState.h"

namespace title {

struct DisplayMenuState {
  std::atomic<bool> initialised{false};
  std::atomic<bool> overlay_open{false};
  std::atomic<bool> confirming{false};
  std::atomic<bool> input_latch{false};  // A and B swallowed until both are released
  std::atomic<uint32_t> mode{0};         // index into WindowModeNames (unchecked copy of display_mode)
  std::atomic<uint32_t> width{0};        // 0 x 0 is Auto (the desktop size)
  std::atomic<uint32_t> height{0};
  std::atomic<int32_t> preset{0};        // ResolutionPresets index, -1 for a custom size
  std::atomic<int32_t> frame_rate{1};    // FrameRateChoices index
  std::atomic<bool> vsync{true};
  std::atomic<int32_t> aspect{0};        // AspectChoices index
  std::atomic<uint32_t> render_scale{100};
  std::atomic<int32_t> overlay_row{0};   // 0..7: the six options, then apply and close
  std::atomic<uint8_t> confirm_choice{0};  // 0 keep, 1 revert
  std::atomic<bool> mode_unavailable{false};
  std::atomic<int64_t> confirm_deadline{0};  // monotonic ns
  std::atomic<bool> test_switch_done{false};
  std::atomic<int64_t> first_frame_time{0};  // monotonic ns of the first overlay frame, 0 before
};

// The process-wide record.
DisplayMenuState& GetDisplayMenuState();

struct FrameRateChoice {
  const char* label;
  uint32_t fps;
};
inline constexpr const char* WindowModeNames[3] = {"Fullscreen", "Borderless", "Windowed"};
inline constexpr FrameRateChoice FrameRateChoices[4] = {
    {"30 FPS", 30}, {"60 FPS", 60}, {"90 FPS", 90}, {"120 FPS", 120}};
inline constexpr const char* AspectChoices[3] = {"auto", "4:3", "16:9"};
// The overlay cursor's last two positions, after the six option rows.
inline constexpr int32_t kOverlayApplyRow = 6;
inline constexpr int32_t kOverlayCloseRow = 7;
inline constexpr uint32_t ResolutionPresets[5][2] = {{0, 0}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
inline constexpr uint32_t RenderScalePresets[6] = {50, 75, 100, 125, 150, 200};

// Option ids; they equal the item indices of the second Audio/Video page.
enum DisplayOption : uint32_t {
  kOptionResolution = 4,
  kOptionWindowMode = 5,
  kOptionFrameRate = 6,
  kOptionVsync = 7,
  kOptionAspect = 8,
  kOptionRenderScale = 9,
  kOptionApply = 10,  // accepted, changes nothing
};

// The settings as they were before the last apply; copied back on revert.
app::Settings& PreviousDisplaySettings();
inline void CopyDisplaySettings(app::Settings& to, const app::Settings& from) { to = from; }

void SyncDisplayMenuFromSettings();
// width | height << 32; a 16:9 or 4:3 width at 720/1080/1440/2160 follows the
// selected aspect.
void SetMenuResolution(uint64_t packed);
// option 4..11, delta -1 or +1; other ids change nothing.
void StepDisplayOption(uint32_t option, int delta);
bool DisplayMenuDiffers();
// Writes the menu into the settings, asks for the mode change and starts the
// 15 s confirmation. Writes no file.
void ApplyDisplayMenu();
// Keeps an applied change: saves settings.toml. Does nothing while the shell
// has not applied the mode (pending or failed).
void ConfirmDisplaySettings();
// Puts the previous settings back and asks for the mode change; no file.
void RevertDisplaySettings();

std::string FormatResolutionLabel(uint32_t width, uint32_t height);
// Mode name, or "Unknown" for a mode above 2.
const char* WindowModeLabel(uint32_t mode);

// Whole seconds before a pending change reverts, never below 0.
int64_t ConfirmSecondsLeft();

// The per-frame step run first by the overlay hook: synchronise once, revert
// a change the shell failed to apply, and the timed test switch.
void DisplayMenuFrameStart();
// Reverts a pending change whose deadline has passed; true when it did.
bool RevertIfConfirmExpired();
// Both of the above, for every presented frame whether or not the overlay is
// drawn: a change nobody can see must still be reverted in time.
void DisplayMenuPresentStep();

// Monotonic nanoseconds; the test seam replaces it (null restores).
int64_t MenuNowNs();
void SetMenuClockForTesting(int64_t (*now)());

// Puts the record back to its start and forgets the previous pad (tests).
void ResetDisplayMenuForTesting();

// Pad filter of the title profile (every poll of every port).
void FilterPadAndDriveMenus(int port, input::PadState* pad);

}  // namespace title
