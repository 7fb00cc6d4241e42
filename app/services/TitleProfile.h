#pragma once
// Everything the generic runtime knows about the one title it runs: the names
// it shows, the files it uses, the images a relaunch may start, the title's
// extra settings keys, and the hooks through which the title layer joins
// start-up, settings, boot, the overlay and input. A hook left null is skipped.
// The record is complete before Main runs and read-only afterwards, so any
// thread may read it; each hook runs on the thread of the code that calls it.
#include <cstdint>
#include <vector>

#include <toml++/toml.h>

struct SDL_Window;
namespace input {
struct PadState;
}

namespace app {

// A launch path ending in xbe_suffix relaunches the executable image_name
// beside this one (no extension on Linux).
struct TranslatedImage {
  const char* xbe_suffix;
  const char* image_name;
};

// A simple settings key kept in another subsystem's variable. Exactly one of
// the pointers is set: flag makes a boolean key, value an integer key. An
// integer key's owner uses it within lowest..highest (the log gives the value
// in use beside one outside); the file keeps what was written.
struct ExtensionSetting {
  const char* key;
  bool* flag;
  uint32_t* value;
  uint32_t lowest = 0;
  uint32_t highest = UINT32_MAX;
};

struct TitleProfile {
  // Texts are UTF-8 (the port's replacement for the wide strings of Windows).
  const char* window_title;       // game window, splash, first report line
  const char* message_box_title;  // boot-failure box
  const char* title_word;         // handover name, splash class
  const char* short_name;         // log file name
  const char* settings_file_name; // null: no settings file
  const char* splash_stem;        // splash image stem beside the executable
  std::vector<TranslatedImage> translated_images;
  std::vector<ExtensionSetting> extension_settings;
  // Sees the parsed settings table after the generic keys were applied (main
  // thread); true when it refused a value, so the file as found is kept.
  bool (*settings_loaded)(toml::table*) = nullptr;
  // May add, replace or remove keys of the table about to be saved or logged.
  void (*settings_saving)(toml::table*) = nullptr;
  // Runs right after the settings are loaded, before preparation (main thread).
  void (*after_settings)() = nullptr;
  // Runs during boot once the image is loaded and the module bound (main thread).
  void (*after_image_load)() = nullptr;
  void (*window_created)(SDL_Window*) = nullptr;
  // Draws inside the overlay frame on the render thread under ImGuiMutex.
  void (*overlay)(double frames_per_second) = nullptr;
  // Runs at the start of every swap on the presenting thread, whether or not
  // the overlay is drawn (its renderer may never start).
  void (*present)() = nullptr;
  void (*pad_filter)(int port, input::PadState*) = nullptr;
  void (*rumble_filter)(int port, uint16_t* low, uint16_t* high) = nullptr;
  // Used by the present path only when present_size[1] is not 0.
  uint32_t present_size[2] = {0, 0};
};

// The process-wide profile: this title's, unless a test installed another.
const TitleProfile& Profile();

// The title layer sits above this one, so the product's start hands its
// hooks in: fill sets them on this title's profile. Only before Main, while
// no other thread reads the profile.
void FillTitleLayerHooks(void (*fill)(TitleProfile& profile));

// Test seam: replaces the profile (null restores this title's). Only while no
// other thread reads it, e.g. at the start of a test.
void SetTitleProfileForTesting(const TitleProfile* profile);

// This title's after-settings hook: records the application name (the window
// title) and version "v0.8.0" where SDL and the preparation window find them.
void SetAppMetadata();
// The recorded application metadata; empty until SetAppMetadata ran.
const char* AppMetadataName();
const char* AppMetadataVersion();

}  // namespace app

// The extension settings' variables. Their owners (the desktop input mapping
// and the title layer) read them; they are defined with the profile so the
// shell's settings reach them without linking those layers.
namespace input {
extern uint32_t MouseSensitivity;  // percent, default 100
extern bool InvertMouseY;
}  // namespace input
namespace title {
extern bool InvertCameraY;
}  // namespace title
