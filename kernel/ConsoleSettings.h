#pragma once
// The console's non-volatile settings, answered with fixed values; only the
// widescreen bit of the video flags follows the display settings.
#include <cstdint>

namespace kernel {

constexpr uint32_t kSettingLanguage = 7;
constexpr uint32_t kSettingVideoFlags = 8;
constexpr uint32_t kSettingAudioFlags = 9;
constexpr uint32_t kSettingDvdRegion = 18;
constexpr uint32_t kSettingAvRegion = 259;
constexpr uint32_t kSettingGameRegion = 260;
constexpr uint32_t kSettingAll = 0xFFFF;
constexpr uint32_t kSettingsImageSize = 256;

// The value of one setting (0 for unknown indexes).
uint32_t NonVolatileSettingValue(uint32_t index, bool widescreen);

// The full 256-byte settings image (index 0xFFFF).
void BuildSettingsImage(uint8_t out[kSettingsImageSize], bool widescreen);

}  // namespace kernel
