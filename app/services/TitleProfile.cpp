#include "app/services/TitleProfile.h"

#include <SDL2/SDL_hints.h>

#include <atomic>

namespace input {
uint32_t MouseSensitivity = 100;
bool InvertMouseY = false;
}  // namespace input
namespace title {
bool InvertCameraY = false;
}  // namespace title

namespace app {
namespace {

#define KESTREL_WINDOW_TITLE "Ozzel Quint: Kestrelmoor \u2013 PC Port"

// Built on first use, so no static-initialisation order can reach it early.
TitleProfile& KestrelmoorProfile() {
  static TitleProfile profile = [] {
    TitleProfile p{};
    p.window_title = KESTREL_WINDOW_TITLE;
    p.message_box_title = KESTREL_WINDOW_TITLE;
    p.title_word = "Kestrelmoor";
    p.short_name = "kestrelmoor";
    p.settings_file_name = "settings.toml";
    p.splash_stem = "splash";
    p.translated_images = {{"default.xbe", "Kestrelmoor"}};
    p.extension_settings = {
        {"invert_camera_y", &title::InvertCameraY, nullptr},
        {"mouse_sensitivity", nullptr, &input::MouseSensitivity, 10, 400},  // as the mouse camera uses it
        {"invert_mouse_y", &input::InvertMouseY, nullptr},
    };
    // The title layer's hooks (settings loaded and saving, after image load,
    // overlay, pad filter) join here when that layer is built.
    p.after_settings = &SetAppMetadata;
    return p;
  }();
  return profile;
}

std::atomic<const TitleProfile*> g_override{nullptr};
std::atomic<const char*> g_appName{""};
std::atomic<const char*> g_appVersion{""};

}  // namespace

const TitleProfile& Profile() {
  const TitleProfile* p = g_override.load(std::memory_order_acquire);
  return p ? *p : KestrelmoorProfile();
}

void FillTitleLayerHooks(void (*fill)(TitleProfile& profile)) {
  if (fill) fill(KestrelmoorProfile());
}

void SetTitleProfileForTesting(const TitleProfile* profile) {
  g_override.store(profile, std::memory_order_release);
}

void SetAppMetadata() {
  // SDL2 has no application metadata properties: the name is kept here for the
  // preparation window and handed to SDL as its application-name hint, which
  // it uses for audio stream and window class names.
  const char* name = Profile().window_title ? Profile().window_title : "";
  g_appName.store(name, std::memory_order_release);
  g_appVersion.store("v0.8.0", std::memory_order_release);
  SDL_SetHint(SDL_HINT_APP_NAME, name);
}

const char* AppMetadataName() { return g_appName.load(std::memory_order_acquire); }
const char* AppMetadataVersion() { return g_appVersion.load(std::memory_order_acquire); }

}  // namespace app
