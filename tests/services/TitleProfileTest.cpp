/*
 * Pins the field values of the built-in title profile, then runs its after-settings hook and swaps
 * in a test profile. The tests read the profile through app::Profile(), so a replacement has to be
 * withdrawn before another test looks at it. The hook test also writes process-wide state, the
 * recorded application metadata and SDL's name hint.
 */
#include "app/services/TitleProfile.h"

#include <SDL2/SDL_hints.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TitleProfile, ThisTitlesRecord) {
  const app::TitleProfile& p = app::Profile();
  // The en dash is U+2013, E2 80 93 in UTF-8.
  EXPECT_EQ(std::string(p.window_title), "Ozzel Quint: Kestrelmoor \xE2\x80\x93 PC Port");
  EXPECT_STREQ(p.message_box_title, p.window_title);
  EXPECT_STREQ(p.title_word, "Kestrelmoor");
  EXPECT_STREQ(p.short_name, "kestrelmoor");
  EXPECT_STREQ(p.settings_file_name, "settings.toml");
  EXPECT_STREQ(p.splash_stem, "splash");
  ASSERT_EQ(p.translated_images.size(), 1u);
  EXPECT_STREQ(p.translated_images[0].xbe_suffix, "default.xbe");
  EXPECT_STREQ(p.translated_images[0].image_name, "Kestrelmoor");
  ASSERT_EQ(p.extension_settings.size(), 3u);
  EXPECT_STREQ(p.extension_settings[0].key, "invert_camera_y");
  EXPECT_EQ(p.extension_settings[0].flag, &title::InvertCameraY);
  EXPECT_STREQ(p.extension_settings[1].key, "mouse_sensitivity");
  EXPECT_EQ(p.extension_settings[1].value, &input::MouseSensitivity);
  EXPECT_STREQ(p.extension_settings[2].key, "invert_mouse_y");
  EXPECT_EQ(p.extension_settings[2].flag, &input::InvertMouseY);
  // Exactly one of the two pointers backs a setting: an entry with both or with neither makes the
  // null checks equal and fails. For mouse_sensitivity they are true and false.
  for (const auto& e : p.extension_settings) EXPECT_NE(e.flag == nullptr, e.value == nullptr) << e.key;
  EXPECT_EQ(p.after_settings, &app::SetAppMetadata);
  EXPECT_EQ(p.window_created, nullptr);
  EXPECT_EQ(p.rumble_filter, nullptr);
  EXPECT_EQ(p.present_size[0], 0u);
  EXPECT_EQ(p.present_size[1], 0u);
}

TEST(TitleProfile, AfterSettingsHookRecordsTheApplicationName) {
  // Holds only while nothing earlier in the process has run the hook.
  EXPECT_STREQ(app::AppMetadataName(), "");
  app::Profile().after_settings();
  EXPECT_STREQ(app::AppMetadataName(), app::Profile().window_title);
  EXPECT_STREQ(app::AppMetadataVersion(), "v0.8.0");
  EXPECT_STREQ(SDL_GetHint(SDL_HINT_APP_NAME), app::Profile().window_title);
}

TEST(TitleProfile, TestProfileReplacesAndRestores) {
  app::TitleProfile bare{};
  bare.short_name = "bare";
  app::SetTitleProfileForTesting(&bare);
  EXPECT_STREQ(app::Profile().short_name, "bare");
  // Null brings the built-in profile back before bare goes out of scope.
  app::SetTitleProfileForTesting(nullptr);
  EXPECT_STREQ(app::Profile().short_name, "kestrelmoor");
}

}  // namespace
