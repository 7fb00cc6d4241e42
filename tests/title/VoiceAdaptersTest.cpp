#include "title/VoiceAdapters.h"

#include <gtest/gtest.h>

#include "kernel/GuestMemory.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::TitleFixture;

class VoiceAdapters : public TitleFixture {};

// With a voice the sound layer does not know, each adapter hands back that
// layer's own error code unchanged, which shows which entry it reached.
TEST_F(VoiceAdapters, UnknownVoicesReturnTheSoundLayersCodeUnchanged) {
  struct Case {
    size_t slot;
    uint32_t value;
    uint32_t eax;
  };
  const Case cases[] = {
      {165, 4096, 0x80004005}, {182, 0xFFFFF000, 0x80004005}, {166, 5, 0},          {181, 5, 0},
      {178, 0x2C0000, 0x80070057}, {179, 0x2C0000, 0x80070057}, {180, 7, 0x80070057},
  };
  for (const Case& c : cases) {
    h.Context().eax = 0x55;
    const auto result = h.CallSlot(c.slot, {0x2C5000, c.value});
    EXPECT_EQ(result.eax, c.eax) << c.slot;
    EXPECT_EQ(result.popped, 12u) << c.slot;
  }
}

}  // namespace
