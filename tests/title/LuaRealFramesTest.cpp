// The Lua error path across frames compiled by the guest toolchain: the
// longjmp entry's throw unwinds through clang-14-built functions of a shared
// object (running their cleanups) to the protected call that owns the record.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "kernel/Dispatch.h"
#include "kernel/GuestBridge.h"
#include "kernel/GuestMemory.h"
#include "platform/DynamicModule.h"
#include "tests/title/TitleFixture.h"
#include "title/LuaGuards.h"

namespace {

using titletest::TitleFixture;

constexpr uint32_t kState = 0x2C0000;
constexpr uint32_t kOuterRecord = 0x2C0400;
constexpr uint32_t kProtected = 0x200000;

class LuaRealFrames : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    std::string error;
    module_ = platform::LoadModule(KESTREL_TITLE_LUA_FRAMES, error);
    ASSERT_NE(module_, nullptr) << error;
    ASSERT_TRUE(platform::ModuleHasUnwindTables(module_));
    auto bind = reinterpret_cast<void (*)(const HostInterface*)>(platform::FindModuleSymbol(module_, "lua_frames_bind"));
    auto functions =
        static_cast<const guest::TranslatedFunction*>(platform::FindModuleSymbol(module_, "lua_frames_functions"));
    ASSERT_NE(bind, nullptr);
    ASSERT_NE(functions, nullptr);
    bind(guest::GetHostInterface());
    h.BindFunctions(functions, 0x200000, 0x202000);
    ASSERT_TRUE(kernel::WriteU32(kState + title::kLuaStateRecord, kOuterRecord));
  }
  void TearDown() override {
    // Later tests bind their own functions; the module's must not stay reachable.
    static const guest::TranslatedFunction kNone[] = {{0, 0, nullptr}};
    h.BindFunctions(kNone, 0x200000, 0x202000);
    if (module_ != nullptr) platform::UnloadModule(module_);
  }

  fixtures::HookResult ProtectedCall(uint32_t mode) {
    X86Context& ctx = h.Context();
    ctx.ebx = 0x11;
    ctx.ebp = 0x22;
    ctx.esi = 0x33;
    ctx.edi = 0x44;
    return h.CallSlot(24, {kState, kProtected, mode});
  }
  void ExpectRestored(const fixtures::HookResult& result) {
    const X86Context& ctx = h.Context();
    EXPECT_EQ(result.popped, 4u);
    EXPECT_EQ(ctx.ebx, 0x11u);
    EXPECT_EQ(ctx.ebp, 0x22u);
    EXPECT_EQ(ctx.esi, 0x33u);
    EXPECT_EQ(ctx.edi, 0x44u);
    EXPECT_EQ(kernel::ReadU32(kState + title::kLuaStateRecord), kOuterRecord);
  }
  // How often each compiled frame was left: the protected function, the
  // nested function, the raising function.
  std::array<uint32_t, 3> FramesLeft() const {
    return {kernel::ReadU32(kState + 0x100), kernel::ReadU32(kState + 0x104), kernel::ReadU32(kState + 0x108)};
  }

  void* module_ = nullptr;
};

TEST_F(LuaRealFrames, AnErrorUnwindsThroughCompiledFramesToItsProtectedCall) {
  const auto result = ProtectedCall(1);
  EXPECT_EQ(result.eax, 5u);
  ExpectRestored(result);
  EXPECT_EQ(FramesLeft(), (std::array<uint32_t, 3>{1, 0, 1}));
}

TEST_F(LuaRealFrames, AThrowForTheOuterCallCrossesANestedProtectedCall) {
  const auto result = ProtectedCall(2);
  EXPECT_EQ(result.eax, 7u);
  ExpectRestored(result);
  // Every compiled frame between the raise and the outer call was left once,
  // and the nested call's result was never stored.
  EXPECT_EQ(FramesLeft(), (std::array<uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(kernel::ReadU32(kState + 0x110), 0u);
}

TEST_F(LuaRealFrames, ANestedErrorCaughtInsideLetsTheOuterFunctionReturn) {
  const auto result = ProtectedCall(3);
  EXPECT_EQ(result.eax, 0u);
  ExpectRestored(result);
  EXPECT_EQ(kernel::ReadU32(kState + 0x110), 7u);
  EXPECT_EQ(FramesLeft(), (std::array<uint32_t, 3>{1, 1, 1}));
}

TEST_F(LuaRealFrames, AFunctionThatReturnsGivesStatusZero) {
  const auto result = ProtectedCall(0);
  EXPECT_EQ(result.eax, 0u);
  ExpectRestored(result);
  EXPECT_EQ(FramesLeft(), (std::array<uint32_t, 3>{1, 0, 0}));
}

}  // namespace
