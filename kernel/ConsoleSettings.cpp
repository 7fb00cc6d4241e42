/*
 * Answers the title's reads of non-volatile settings with built-in values and accepts its writes
 * without storing them. The query export asks NonVolatileSettingValue for a single dword or, for
 * kSettingAll, has BuildSettingsImage place five of the same values in a block, so both routes
 * agree. The widescreen state is read again on each query, so a changed display setting shows at
 * the next call. The state kept here is two counters that limit logging.
 */
#include "kernel/ConsoleSettings.h"

#include <atomic>
#include <cstring>

#include "app/services/Log.h"
#include "app/services/Settings.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"

namespace kernel {

uint32_t NonVolatileSettingValue(uint32_t index, bool widescreen) {
  switch (index) {
    case kSettingLanguage: return 1;
    // The flags sit in the upper half: 8 is set in both cases and bit 0 follows widescreen, giving
    // 0x80000 or 0x90000.
    case kSettingVideoFlags: return ((widescreen ? 1u : 0u) | 8u) << 16;
    case kSettingAudioFlags: return 0x10001;
    case kSettingDvdRegion: return 1;
    case kSettingAvRegion: return 0x400100;
    case kSettingGameRegion: return 1;
    default: return 0;
  }
}

void BuildSettingsImage(uint8_t out[kSettingsImageSize], bool widescreen) {
  // Bytes outside the five fields stay 0; the DVD region has no field here.
  std::memset(out, 0, kSettingsImageSize);
  auto put = [out](size_t offset, uint32_t value) { std::memcpy(out + offset, &value, 4); };
  put(44, NonVolatileSettingValue(kSettingGameRegion, widescreen));
  put(88, NonVolatileSettingValue(kSettingAvRegion, widescreen));
  put(232, NonVolatileSettingValue(kSettingLanguage, widescreen));
  put(236, NonVolatileSettingValue(kSettingVideoFlags, widescreen));
  put(240, NonVolatileSettingValue(kSettingAudioFlags, widescreen));
}

}  // namespace kernel

namespace {

constexpr uint32_t kTypeBinary = 3, kTypeDword = 4;
std::atomic<uint32_t> g_queryLines{0};
std::atomic<uint32_t> g_saveLines{0};

// eax is 0 for every index, known or not. A short buffer for the whole image
// is zero-filled and reports 256 bytes without holding any field.
KERNEL_EXPORT(24, ExQueryNonVolatileSetting, Stdcall, 5) {
  const uint32_t index = args.U32(1), type = args.U32(2), value = args.U32(3);
  const uint32_t length = args.U32(4), resultLength = args.U32(5);
  const bool widescreen = app::IsWidescreen();
  // Done before the index is examined, so bytes past a 4-byte value read as 0 and a buffer of 1 to
  // 3 bytes holds only zeros.
  if (value && length) kernel::FillGuest(value, 0, length);
  if (index == kernel::kSettingAll) {
    if (type) kernel::WriteU32(type, kTypeBinary);
    if (value && length >= kernel::kSettingsImageSize) {
      uint8_t image[kernel::kSettingsImageSize];
      kernel::BuildSettingsImage(image, widescreen);
      kernel::WriteGuest(value, image, sizeof image);
    }
    if (resultLength) kernel::WriteU32(resultLength, kernel::kSettingsImageSize);
    return 0;
  }
  const uint32_t v = kernel::NonVolatileSettingValue(index, widescreen);
  if (type) kernel::WriteU32(type, kTypeDword);
  if (value && length >= 4) kernel::WriteU32(value, v);
  if (resultLength) kernel::WriteU32(resultLength, 4);
  // Whole-image queries return earlier, so they neither log nor use up the 32 lines.
  if (g_queryLines.fetch_add(1, std::memory_order_relaxed) < 32)
    app::LogPrint(1, "ExQueryNonVolatileSetting %X -> %X", index, v);
  return 0;
}

KERNEL_EXPORT(29, ExSaveNonVolatileSetting, Stdcall, 4) {
  if (g_saveLines.fetch_add(1, std::memory_order_relaxed) < 16)
    app::LogPrint(1, "ExSaveNonVolatileSetting %X ignored", args.U32(1));
  return 0;
}

}  // namespace
