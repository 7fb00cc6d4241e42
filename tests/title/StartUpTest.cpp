/*
 * Puts a recording fake behind each start-up routine, runs InitGuestAfterBind and checks what each
 * fake saw on entry: its place in the order, a writable aligned stack, and the registers. A second
 * test checks that the title profile installs that function as its step after the image load.
 */
#include "title/TitleServices.h"

#include <gtest/gtest.h>

#include <vector>

#include "kernel/GuestMemory.h"
#include "tests/title/TitleFixture.h"

namespace {

using titletest::TitleFixture;

class StartUp : public TitleFixture {};

TEST_F(StartUp, RoutinesRunInOrderOnARealGuestStack) {
  struct Seen {
    uint32_t routine;
    uint32_t esp;
    uint32_t eax;
    uint32_t ecx;
    bool stackWritable;
  };
  std::vector<Seen> seen;
  for (const uint32_t routine : title::kStartUpRoutines) {
    h.SetImport(titletest::ImportSlot(routine), [&seen, routine](X86Context& ctx, uint8_t*) {
      // What a routine's prologue does: push below esp.
      const bool writable = kernel::WriteU32(ctx.esp - 4, routine) && kernel::ReadU32(ctx.esp - 4) == routine;
      seen.push_back({routine, ctx.esp, ctx.eax, ctx.ecx, writable});
      ctx.eax = routine;  // left for the next routine, as a shared register file would
      // Pops the return address alone, as a plain ret does.
      ctx.esp += 4;
    });
  }
  title::InitGuestAfterBind();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].routine, title::kStartUpRoutines[i]);
    EXPECT_NE(seen[i].esp, 0u);
    EXPECT_EQ(seen[i].esp % 16, 0u);
    EXPECT_TRUE(seen[i].stackWritable);
    EXPECT_EQ(seen[i].ecx, 0u);
  }
  EXPECT_EQ(seen[0].eax, 0u);
  // Finding the first routine's address in eax shows that the routines share one register file.
  EXPECT_EQ(seen[1].eax, title::kStartUpRoutines[0]);
  // Equal stack pointers show that nothing is left on the stack between routines.
  EXPECT_EQ(seen[0].esp, seen[2].esp);
}

TEST(StartUpProfile, TheProfileRunsTheStartUpRoutinesAfterTheImageLoads) {
  app::TitleProfile profile{};
  title::FillProfileHooks(profile);
  EXPECT_EQ(profile.after_image_load, &title::InitGuestAfterBind);
}

}  // namespace
