// The shell's renderer services as the Direct3D swap reaches them: a process
// started by a relaunch keeps its handover pending until the title has
// presented, and the third swap completes it, which the old process sees as
// the signal. Its own program, because the handover state is the process's.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/Handover.h"
#include "app/RendererServices.h"
#include "app/services/Instance.h"
#include "tests/d3d/DeviceFixture.h"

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

}  // namespace
}  // namespace d3dtest
