// Resource locks, busy tests and fences: which questions go to the back end,
// which the header bits answer, what is read back into guest memory and when,
// and the answers without a back end.
#include <vector>

#include "d3d/Locks.h"
#include "gpu/TextureFormats.h"
#include "kernel/GuestMemory.h"
#include "tests/d3d/DrawFixture.h"

namespace d3dtest {
namespace {

constexpr size_t kResourceIsBusy = 102;
constexpr size_t kBlockUntilNotBusy = 103;
constexpr size_t kGetCurrentFence = 125;
constexpr size_t kKickOff = 129;
constexpr size_t kBlockOnResource = 130;
constexpr size_t kLockSurface = 131;
constexpr size_t kBlockOnFence = 223;
constexpr size_t kInsertFence = 232;
constexpr size_t kIsFencePending = 233;
// An import index, not a hook slot like the constants above: it goes to SetImport, while the
// others go to Call.
constexpr size_t kLockSurfaceImport = 41;

constexpr uint32_t kHeader = kScratch;          // the resource asked about
constexpr uint32_t kParent = kScratch + 0x100;  // its texture, for surfaces
// The low twelve bits, 0x27F, are 639 and the next twelve, 0x1DF, are 479, each one less than the
// dimension. The top byte 0x27 is 39, and (39 + 1) * 64 gives the pitch of 2560 bytes that the
// read-back sizes below rely on.
constexpr uint32_t kLinear640x480 = 0x271DF27F;

class LocksTest : public DrawTest {
 protected:
  // Writes the six header words at kHeader: common at byte 0, data at 4, size at 16 and parent at
  // 20, with zeros between. A failed ASSERT leaves only this helper, not the test that called it.
  void Resource(uint32_t common, uint32_t data = 0, uint32_t size = 0, uint32_t parent = 0) {
    const uint32_t words[6] = {common, data, 0, 0, size, parent};
    ASSERT_TRUE(kernel::WriteGuest(kHeader, words, sizeof words));
  }
};

// The first row's header has 0x00080000 on top of the surface rows' 0x00050001, and the referenced
// textures have 0x00400000 on top of 0x00040001. With such a bit set the answer is busy and the
// back end is not asked. A surface also answers busy for the bit in its parent's header.
TEST_F(LocksTest, BusyComesFromTheHeaderBitsBeforeTheBackEnd) {
  const struct {
    const char* name;
    uint32_t common, parentCommon;
    bool backendBusy;
    uint32_t busy;
    bool asked;
  } rows[] = {
      {"frame buffer with an internal reference", 0x000D0001, 0, false, 1, false},
      {"surface of an idle texture, back end busy", 0x00050001, 0x00040001, true, 1, true},
      {"surface of an idle texture, back end idle", 0x00050001, 0x00040001, false, 0, true},
      {"surface of a referenced texture", 0x00050001, 0x00440001, false, 1, false},
      {"vertex buffer, back end busy", 0x00000001, 0, true, 1, true},
      {"texture with an internal reference", 0x00440001, 0, false, 1, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one back end, so calls and busy marks left by the previous row would spoil
    // the count of questions.
    backend->ClearCalls();
    backend->busyResources.clear();
    // Marks the resource itself, not its parent, so the second row is busy even though its texture
    // is idle.
    if (row.backendBusy) backend->busyResources.insert(kHeader);
    Resource(row.common, 0, 0, kParent);
    ASSERT_TRUE(kernel::WriteU32(kParent, row.parentCommon));
    EXPECT_EQ(Call(kResourceIsBusy, {kHeader}).eax, row.busy);
    EXPECT_EQ(backend->Count(Op::IsResourceBusy), row.asked ? 1u : 0u);
  }
  // A null resource is simply not busy.
  EXPECT_EQ(Call(kResourceIsBusy, {0}).eax, 0u);
}

// The header decides the path: the plain resource is waited on, while the surface and the texture
// are read back into guest memory.
TEST_F(LocksTest, BlockOnResourceReadsBackSurfacesAndWaitsOnOtherResources) {
  Resource(0x00000001, 0x01000000);
  Call(kBlockOnResource, {kHeader});
  EXPECT_EQ(Ops(), (std::vector<Op>{Op::BlockOnResource}));
  EXPECT_EQ(Of(Op::BlockOnResource)[0].args[0], kHeader);

  backend->ClearCalls();
  Resource(0x00050001, 0x01000000, kLinear640x480);
  // Taken before the call, since the test is that the read-back raises it. The data word
  // 0x01000000 is a physical address, and guest code sees it at 0x81000000.
  const uint64_t generation = gpu::GetTextureGeneration(0x81000000);
  Call(kBlockOnResource, {kHeader});
  const auto reads = Of(Op::ReadBack);
  // The read-back is the only call, so no separate wait comes before it.
  ASSERT_EQ(backend->Calls().size(), 1u);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].args[0], 0x81000000u);
  EXPECT_EQ(reads[0].args[1], 480u * 2560u);
  EXPECT_EQ(reads[0].args[2], kHeader);  // the header it was locked through
  EXPECT_GT(gpu::GetTextureGeneration(0x81000000), generation);

  backend->ClearCalls();
  // With a zero Size word no length can be worked out from pitch and height, so the back end is
  // asked to read back 0 bytes at the right address.
  Resource(0x00040001, 0x00200000, 0);  // swizzled texture: no Size word
  Call(kBlockOnResource, {kHeader});
  ASSERT_EQ(Of(Op::ReadBack).size(), 1u);
  EXPECT_EQ(Of(Op::ReadBack)[0].args[0], 0x80200000u);
  EXPECT_EQ(Of(Op::ReadBack)[0].args[1], 0u);

  backend->ClearCalls();
  EXPECT_EQ(Call(kBlockOnResource, {0}).popped, 8u);
  EXPECT_TRUE(backend->Calls().empty());
}

TEST_F(LocksTest, UnderPerfEachBlockedSurfaceIsReportedOnce) {
  d3d::SetPerfForTesting(1);
  // No other test in this file uses this surface address, so a once-only record that outlived a
  // test could not swallow the expected line.
  Resource(0x00050001, 0x01230000, kLinear640x480);
  for (int i = 0; i < 3; ++i) Call(kBlockOnResource, {kHeader});
  size_t lines = 0;
  // rfind with position 0 matches only at the start of the line, and the resulting bool adds 0 or
  // 1 to the count.
  for (const std::string& l : harness->log.Lines())
    lines += l.rfind("1|d3d: BlockOnResource on surface 81230000, stack 0001ABC0 ", 0) == 0;
  EXPECT_EQ(lines, 1u);
  // Only the report is limited to once; each of the three calls still reads back.
  EXPECT_EQ(backend->Count(Op::ReadBack), 3u);
}

// The same kind of texture that BlockOnResource reads back is only waited on here. Its generation
// still has to rise.
TEST_F(LocksTest, BlockUntilNotBusyWaitsAndBumpsTheGeneration) {
  Resource(0x00040001, 0x00300000, 0);
  const uint64_t generation = gpu::GetTextureGeneration(0x80300000);
  EXPECT_EQ(Call(kBlockUntilNotBusy, {kHeader}).popped, 8u);
  EXPECT_EQ(Ops(), (std::vector<Op>{Op::BlockOnResource}));
  EXPECT_GT(gpu::GetTextureGeneration(0x80300000), generation);
}

TEST_F(LocksTest, LockSurfaceReadsBackOnlyForFlag20ThenRunsTheLibrarysLock) {
  std::vector<std::string> order;
  uint32_t espSeen = 0;
  harness->SetImport(kLockSurfaceImport, [&](X86Context& ctx, uint8_t*) {
    // Records how many read-backs had happened when the library's lock ran, which proves the order
    // as well as the number.
    order.push_back("library, " + std::to_string(backend->Count(Op::ReadBackNoOverwrite)) + " read-backs before");
    espSeen = ctx.esp;
    fixtures::HookHarness::StdcallReturn(ctx, 0, 6);
  });
  Resource(0x00050001, 0x01000000, kLinear640x480);
  const uint32_t esp = harness->Context().esp;
  const fixtures::HookResult r = Call(kLockSurface, {kHeader, 0, 0, 0, 0, 0});
  EXPECT_EQ(r.popped, 28u);
  // Six arguments and the return address take 28 bytes. The hook must enter the library with esp
  // exactly there, because the library's own return pops them for the title.
  EXPECT_EQ(espSeen, esp - 28) << "the library sees the stack as the title left it";
  // Only the last argument differs from the first call. Its 0x20 adds the read-back of 480 * 2560
  // = 1,228,800 bytes before the library runs.
  Call(kLockSurface, {kHeader, 0, 0, 0, 0, 0x20});
  EXPECT_EQ(order, (std::vector<std::string>{"library, 0 read-backs before", "library, 1 read-backs before"}));
  const auto reads = Of(Op::ReadBackNoOverwrite);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].args[0], 0x81000000u);
  EXPECT_EQ(reads[0].args[1], 1228800u);
  EXPECT_EQ(reads[0].args[2], kHeader);
}

TEST_F(LocksTest, FencesAndKickOffGoToTheBackEnd) {
  const uint32_t a = Call(kInsertFence, {}).eax;
  // Asking for the current fence inserts a new one, as the second InsertFence in the list below
  // shows, so b is greater than a.
  const uint32_t b = Call(kGetCurrentFence, {0}).eax;
  EXPECT_GT(b, a);
  // Only b is left pending, so a counts as passed. Blocking on b then takes it off the list, and
  // the last query answers 0.
  backend->pendingFences = {b};
  EXPECT_EQ(Call(kIsFencePending, {b}).eax, 1u);
  EXPECT_EQ(Call(kIsFencePending, {a}).eax, 0u);
  Call(kBlockOnFence, {b});
  EXPECT_EQ(Call(kIsFencePending, {b}).eax, 0u);
  Call(kKickOff, {});
  EXPECT_EQ(Ops(), (std::vector<Op>{Op::InsertFence, Op::InsertFence, Op::IsFencePending, Op::IsFencePending,
                                    Op::BlockOnFence, Op::IsFencePending, Op::Flush}));
  EXPECT_EQ(Of(Op::BlockOnFence)[0].args[0], b);
}

TEST_F(LocksTest, WithoutABackEndAnswersComeFromTheHeaderAlone) {
  d3d::SetCurrentBackend(nullptr);
  // The device owned the back end through a unique_ptr, so the fixture's pointer is cleared along
  // with it rather than left to dangle.
  backend = nullptr;
  Resource(0x000D0001);
  EXPECT_EQ(Call(kResourceIsBusy, {kHeader}).eax, 1u);
  Resource(0x00000001);
  EXPECT_EQ(Call(kResourceIsBusy, {kHeader}).eax, 0u);
  // Without a back end the fence number is 0, no fence is pending and waits return at once. Each
  // hook must still pop its arguments, or the title's stack would drift.
  EXPECT_EQ(Call(kInsertFence, {}).eax, 0u);
  EXPECT_EQ(Call(kGetCurrentFence, {0}).eax, 0u);
  EXPECT_EQ(Call(kIsFencePending, {5}).eax, 0u);
  EXPECT_EQ(Call(kBlockOnFence, {5}).popped, 8u);
  EXPECT_EQ(Call(kKickOff, {}).popped, 4u);
  // A surface would normally be read back; here the call just returns 0.
  Resource(0x00050001, 0x01000000, kLinear640x480);
  EXPECT_EQ(Call(kBlockOnResource, {kHeader}).eax, 0u);
}

}  // namespace
}  // namespace d3dtest
