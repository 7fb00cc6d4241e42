// The shell's renderer services as the Direct3D swap reaches them: a process
// started by a relaunch keeps its handover pending until the title has
// presented, and the third swap completes it, which the old process sees as
// the signal. Its own program, because the handover state is the process's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "app/Handover.h"
#include "app/RendererServices.h"
#include "app/services/Instance.h"
#include "app/services/TitleProfile.h"
#include "app/services/WindowState.h"
#include "tests/d3d/DeviceFixture.h"
#include "title/DisplayMenu.h"
#include "title/TitleServices.h"

namespace d3dtest {
namespace {

using Op = gpu::RecordingBackend::Op;

class RendererServicesTest : public DeviceTest {
 protected:
  void TearDown() override {
    d3d::SetSwapServices({});
    DeviceTest::TearDown();
  }
};

TEST_F(RendererServicesTest, TheThirdSwapCompletesTheShellsHandover) {
  // This process plays both sides: the old one names it, the new one adopts.
  static char arg0[] = "Kestrelmoor", arg1[] = "--relaunched";
  static char* argv[] = {arg0, arg1, nullptr};
  app::SetCommandLine(2, argv);
  app::HandoverWaiter* waiter = app::CreateHandover(uint32_t(getpid()));
  ASSERT_NE(waiter, nullptr);
  ASSERT_TRUE(app::CheckHandover());
  app::RegisterRendererServices();
  ASSERT_EQ(Create().eax, 0u);
  for (int swap = 1; swap <= 2; ++swap) {
    Call(113, {0});
    EXPECT_TRUE(app::IsHandoverPending()) << "swap " << swap;
  }
  backend->ClearCalls();
  Call(113, {0});
  EXPECT_FALSE(app::IsHandoverPending());
  EXPECT_EQ(app::WaitForHandover(waiter, 5000), app::HandoverResult::Signalled);
  EXPECT_EQ(backend->Count(Op::Flush), 1u) << "the completing swap flushes the frames before it";
  EXPECT_EQ(backend->Count(Op::Present), 1u);
}

std::atomic<int64_t> g_menuNow{1'000'000'000};
int64_t MenuNow() { return g_menuNow.load(); }
std::atomic<uint32_t> g_applyLeaves{0};  // the state the shell's apply leaves
void ShellApply() { app::SetDisplayApplyState(g_applyLeaves.load()); }

// A display change waiting for confirmation is reverted by the presents
// themselves, when its 15 seconds pass or the shell failed to apply the mode,
// whether or not the overlay's renderer ever started (here there is none).
TEST_F(RendererServicesTest, EverySwapRevertsAnExpiredOrFailedDisplayChange) {
  app::TitleProfile profile = app::Profile();
  profile.settings_file_name = nullptr;  // nothing may be written
  title::FillProfileHooks(profile);
  app::SetTitleProfileForTesting(&profile);
  title::SetMenuClockForTesting(&MenuNow);
  app::SetWindowRequests({&ShellApply, nullptr});
  app::RegisterRendererServices();
  ASSERT_EQ(Create().eax, 0u);

  struct Case {
    const char* name;
    uint32_t applyLeaves;  // 0 applied, 2 failed (reverted at the first swap)
    int64_t msBefore;      // an applied change survives a swap this late
    int64_t msAfter;       // and is reverted by the swap at this time
    bool unavailable;
  };
  const Case cases[] = {
      {"deadline", 0, 14'999, 15'000, false},
      {"failed mode change", 2, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::GetSettings() = app::Settings{};
    app::GetSettings().fps_cap = 0;
    app::SetDisplayApplyState(0);
    title::ResetDisplayMenuForTesting();
    g_menuNow = 1'000'000'000;
    title::SyncDisplayMenuFromSettings();
    title::StepDisplayOption(title::kOptionWindowMode, +1);  // borderless to windowed
    g_applyLeaves = c.applyLeaves;
    title::ApplyDisplayMenu();
    if (c.applyLeaves == 0) {
      g_menuNow += c.msBefore * 1'000'000;
      Call(113, {0});
      ASSERT_TRUE(title::GetDisplayMenuState().confirming);
      EXPECT_EQ(uint32_t(app::GetSettings().display_mode), 2u);
      g_menuNow += (c.msAfter - c.msBefore) * 1'000'000;
    }
    Call(113, {0});
    EXPECT_FALSE(title::GetDisplayMenuState().confirming);
    EXPECT_EQ(uint32_t(app::GetSettings().display_mode), 1u);
    EXPECT_EQ(bool(title::GetDisplayMenuState().mode_unavailable), c.unavailable);
  }
  title::SetMenuClockForTesting(nullptr);
  app::SetWindowRequests({});
  app::SetTitleProfileForTesting(nullptr);
}

}  // namespace
}  // namespace d3dtest
