#pragma once
// A hook harness with the title's data area committed and zeroed: the title
// image plus the variables and records above it (0x2B0000-0x3B0000), and fake
// title routines placed behind the import slots that the hooks hand over to.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "tests/fixtures/HookHarness.h"
#include "title/GuestAccess.h"

namespace titletest {

inline constexpr uint32_t kDataLow = 0x002B0000;
inline constexpr uint32_t kDataHigh = 0x003B0000;

// The import slot of the title routine at `address`.
inline size_t ImportSlot(uint32_t address) {
  char name[32];
  std::snprintf(name, sizeof name, "sub_%08X", address);
  for (size_t slot = 0; slot < guest::kGuestImportCount; ++slot) {
    const char* sub = std::strstr(guest::GuestImportName(slot), "sub_");
    if (sub != nullptr && std::strcmp(sub, name) == 0) return slot;
  }
  ADD_FAILURE() << "no import slot for " << name;
  return 0;
}

// What a fake title routine saw when it was entered.
struct RoutineCall {
  uint32_t ecx = 0;
  uint32_t esp = 0;
  uint32_t returnAddress = 0;
  uint32_t arg0 = 0;
};

class TitleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    h.ZeroTitleImage();
    h.Clear(kDataLow, kDataHigh - kDataLow);
  }

  // A fake routine at `address` that records its entry and returns with
  // `ret 4 * arguments`.
  std::vector<RoutineCall>& FakeRoutine(uint32_t address, uint32_t arguments) {
    auto& calls = calls_.emplace_back();
    auto* list = &calls;
    h.SetImport(ImportSlot(address), [list, arguments](X86Context& ctx, uint8_t*) {
      list->push_back({ctx.ecx, ctx.esp, kernel::ReadU32(ctx.esp), kernel::ReadU32(ctx.esp + 4)});
      fixtures::ReturnFromGuestRoutine(ctx, 0, arguments);
    });
    return calls;
  }

  static uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
  }

  fixtures::HookHarness h;

 private:
  std::deque<std::vector<RoutineCall>> calls_;  // stable addresses for the fakes
};

}  // namespace titletest
