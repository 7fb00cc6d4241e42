// The render-state, texture-stage, transform, material, light and binding
// hooks through the hook table.
#include "d3d/StateSetters.h"

#include <csignal>
#include <cstring>
#include <thread>

#include "d3d/ResourceBindings.h"
#include "kernel/HookTable.h"
#include "tests/d3d/D3dFixture.h"
#include "tests/fixtures/NoCoreFile.h"

namespace {

using d3dtest::D3dTest;
using d3dtest::kScratch;

// The library keeps its render states as consecutive 32-bit words in guest memory. The tests read
// that copy through this helper and the emulator's copy through State(), because a setter may
// write both, one or neither.
uint32_t Library(uint32_t state) { return kernel::ReadU32(d3d::kLibraryRenderStates + 4 * state); }
// A stage takes 128 bytes, 32 states of 4 bytes each, so stage 2 state 21 lies 2 * 128 + 84 = 340
// bytes into the table.
uint32_t LibraryStage(uint32_t stage, uint32_t state) {
  return kernel::ReadU32(d3d::kLibraryStageStates + 128 * stage + 4 * state);
}
// Steps of one half are exact in a float, so copies can be compared with equality. No value is
// zero: F(0) is 1.0 and F(16) is 9.0, so a field that was left cleared cannot pass for a copied
// one.
float F(uint32_t i) { return float(i) * 0.5f + 1.0f; }

// Every slot of the setters: arguments, registers, bytes popped, eax; and the
// state they leave must be fully marked.
TEST_F(D3dTest, EverySetterSlotPopsItsArgumentsAndMarksWhatItChanges) {
  // Twenty-six floats make 104 bytes, enough for the largest structure read here, the light. The
  // same block also serves as the 64-byte matrix of slot 88 and the 68-byte material of slot 240.
  for (uint32_t i = 0; i < 26; ++i) kernel::Write(kScratch + 4 * i, F(i));
  // The popped count includes the 4-byte return address, so it is 4 plus 4 per stack argument:
  // three arguments give 16. Values passed in registers add nothing, which is why slot 53 expects
  // 4 and slot 243 expects 8.
  struct Case {
    size_t slot;
    std::vector<uint32_t> args;
    fixtures::Registers regs;
    uint32_t popped;
  };
  // These slots take just the new value on the stack, since the state is fixed by the slot itself.
  // They share one expectation, 8 bytes popped, and are appended to the table below.
  const uint32_t single[] = {52, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68,
                             74, 75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87};
  std::vector<Case> cases = {
      {53, {}, {0x0358, 0x01010101}, 4},
      {54, {100, 7}, {}, 12},
      {54, {5, 9}, {}, 12},
      {69, {1, 3}, {}, 12},
      {70, {2, 23, 4}, {}, 16},
      {71, {3, 5}, {}, 12},
      {72, {0, 6}, {}, 12},
      {73, {1, 12, 2}, {}, 16},
      {88, {6, kScratch}, {}, 12},
      {240, {kScratch}, {}, 8},
      {97, {0, 0}, {}, 12},
      {241, {1, 0}, {}, 12},
      {118, {2, 0, 24}, {}, 16},
      {243, {0x15}, {0x40, 0x1234000}, 8},
      {99, {1, 2}, {}, 12},
      // The light hooks leave popping to the library's own function, which
      // the fixture's import pops like a stdcall of two arguments.
      {239, {1, kScratch}, {}, 12},
      {234, {1, 1}, {}, 12},
  };
  for (uint32_t slot : single) cases.push_back({slot, {0x11}, {}, 8});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot);
    EXPECT_FALSE(guest::IsPlaceholderHook(c.slot));
    Begin();
    fixtures::HookResult r{};
    // The arguments are spelled out per count because a braced list has a fixed length, while the
    // table holds vectors. The default branch reads exactly three, so a case with four arguments
    // would need a branch of its own.
    switch (c.args.size()) {
      case 0: r = Call(c.slot, {}, c.regs); break;
      case 1: r = Call(c.slot, {c.args[0]}, c.regs); break;
      case 2: r = Call(c.slot, {c.args[0], c.args[1]}, c.regs); break;
      default: r = Call(c.slot, {c.args[0], c.args[1], c.args[2]}, c.regs); break;
    }
    EXPECT_EQ(r.eax, 0u);
    EXPECT_EQ(r.popped, c.popped);
    End();
  }
}

TEST_F(D3dTest, RenderStatesGoToTheShadowTheStatesOrNowhere) {
  // State 5 is routed by its encoding table entry. With 0x30C there, the value belongs in method
  // word 0x30C / 4 = 195 and not in the render state array.
  kernel::WriteU32(d3d::kEncodingTable + 4 * 5, 0x0000030C);
  Begin();
  Call(54, {5, 0xABC});
  const uint64_t* m = End();
  EXPECT_EQ(State().methods[0x30C / 4], 0xABCu);
  EXPECT_EQ(State().renderStates[5], 0u);
  EXPECT_EQ(Library(5), 0xABCu);
  // Marks cover pieces of 64 bytes counted from the start of the GPU state. Byte 0x30C is 780, and
  // 780 / 64 gives piece 12, the only one that may be marked.
  EXPECT_EQ(MarkedPieces(m), std::vector<uint32_t>{0x30C / 64});

  Call(54, {100, 77});
  EXPECT_EQ(State().renderStates[100], 77u);
  EXPECT_EQ(Library(100), 77u);

  Begin();
  // Render states start at byte 8192 and stage states at 8856, which leaves room for 166 words at
  // most. State 170 therefore has no place in the array, and the call must leave both copies
  // alone.
  Call(54, {170, 5});
  EXPECT_TRUE(NothingMarked());
  EXPECT_EQ(Library(170), 0u);
}

TEST_F(D3dTest, EachSingleStateHookSetsItsOwnState) {
  // Pairs of hook slot and the state it sets. The numbers do not run in step (55 sets 151, 56 sets
  // 156, 57 sets 138), so the mapping has to be listed pair by pair. Slot 54 is absent because it
  // takes the state as an argument.
  const std::pair<size_t, uint32_t> hooks[] = {
      {52, 136}, {55, 151}, {56, 156}, {57, 138}, {58, 147}, {59, 146}, {60, 142}, {61, 148}, {62, 157}, {63, 159},
      {64, 150}, {65, 139}, {66, 140}, {67, 141}, {68, 137}, {74, 143}, {75, 144}, {76, 145}, {77, 160}, {78, 161},
      {79, 162}, {80, 163}, {81, 164}, {82, 165}, {83, 154}, {84, 155}, {85, 152}, {86, 153}, {87, 158}};
  for (const auto& [slot, state] : hooks) {
    Begin();
    // The value contains the state number, for example 0x1088 for state 136, so a hook that writes
    // a neighbouring state is caught by the value as well as by the place.
    Call(slot, {0x1000 + state});
    const uint64_t* m = End();
    EXPECT_EQ(State().renderStates[state], 0x1000 + state) << slot;
    EXPECT_EQ(Library(state), 0x1000 + state) << slot;
    // State 136 lies at 8192 + 544 = 8736, which is in piece 136. Only this piece is asked for,
    // not an exact list, because a setter can change more than its own word: state 155 also
    // updates the target format flag.
    EXPECT_TRUE(Marked(m, (8192 + 4 * state) / 64)) << slot;
  }
}

TEST_F(D3dTest, RenderState155RecomputesTheTargetFormatFlag) {
  constexpr uint32_t kBackBuffer = 0x00201000;
  constexpr uint32_t kTexture = 0x00201100;
  kernel::WriteU32(d3d::kBackBufferField, kBackBuffer);
  GpuState& s = State();
  // The render target is set directly to a surface other than the back buffer. Begin comes
  // afterwards, so the marks examined below belong to the hook alone.
  gpu::SetGpuStateField(s, s.renderTarget, gpu::SurfaceDesc{kTexture, 0, 0x00011221, 0});
  Begin();
  Call(84, {2});
  const uint64_t* m = End();
  EXPECT_EQ(s.targetFormatFlag, 1u);
  // Piece 731 covers bytes 46784 to 46847 and holds the flag. The flag is derived state, so it
  // needs its own mark besides that of render state 155.
  EXPECT_TRUE(Marked(m, 731));
  Call(54, {155, 3});
  EXPECT_EQ(s.targetFormatFlag, 0u);
  // The value 2 raised the flag for the texture target above. Here only the surface address
  // differs, which shows that the comparison with the back buffer field decides.
  gpu::SetGpuStateField(s, s.renderTarget, gpu::SurfaceDesc{kBackBuffer, 0, 0x00011221, 0});
  Call(54, {155, 2});
  EXPECT_EQ(s.targetFormatFlag, 0u) << "the back buffer never sets the flag";
}

TEST_F(D3dTest, TextureStageStatesTable) {
  struct Case {
    size_t slot;
    std::vector<uint32_t> args;
    uint32_t stage, state, value;
    bool library;
    bool changes;
  };
  // The stage argument is reduced to its low two bits: 5 becomes stage 1 and 7 becomes stage 3.
  // Slots 69, 71 and 72 imply states 28, 29 and 30, while 70 and 73 take the state as their second
  // argument. In rows that change nothing, the expected stage, state and value are not looked at.
  const Case cases[] = {
      {69, {5, 0x28}, 1, 28, 0x28, true, true},
      {70, {2, 23, 0x23}, 2, 23, 0x23, false, true},
      {70, {2, 28, 0x99}, 2, 28, 0, false, false},  // state 28 only pops
      {71, {7, 0x29}, 3, 29, 0x29, false, true},
      {72, {0, 0x30}, 0, 30, 0x30, false, true},
      {73, {1, 31, 0x31}, 1, 31, 0x31, true, true},
      {73, {1, 32, 0x32}, 1, 0, 0, false, false},  // above 31 ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " state " << c.state);
    Begin();
    if (c.args.size() == 2) Call(c.slot, {c.args[0], c.args[1]});
    else Call(c.slot, {c.args[0], c.args[1], c.args[2]});
    if (!c.changes) {
      EXPECT_TRUE(NothingMarked());
      continue;
    }
    const uint64_t* m = End();
    EXPECT_EQ(State().textureStageStates[c.stage][c.state], c.value);
    // Only slots 69 and 73 also write the library's copy. For the others that word must stay zero,
    // so a setter that starts to mirror its value there fails here.
    EXPECT_EQ(LibraryStage(c.stage, c.state), c.library ? c.value : 0u);
    // Stage states begin at byte 8856. Stage 1 state 28 is at 8856 + 128 + 112 = 9096, which is
    // piece 142, and a single word may mark no second piece.
    EXPECT_EQ(MarkedPieces(m), std::vector<uint32_t>{uint32_t((8856 + 128 * c.stage + 4 * c.state) / 64)});
  }
}

TEST_F(D3dTest, TransformsMapToTheirSlotsAndRefuseUnreadableMatrices) {
  float matrix[16];
  for (int i = 0; i < 16; ++i) matrix[i] = float(i) + 0.25f;
  kernel::WriteGuest(kScratch, matrix, sizeof matrix);
  // The library packs its ten matrices one after another by index, whereas the GPU state files
  // them under these sparse slot numbers. Index 6, for example, is the seventh matrix in the
  // library but slot 256 in the state.
  const int slots[10] = {2, 3, 16, 17, 18, 19, 256, 257, 258, 259};
  for (uint32_t index = 0; index < 10; ++index) {
    EXPECT_EQ(d3d::TransformSlot(index), slots[index]);
    Begin();
    EXPECT_EQ(Call(88, {index, kScratch}).eax, 0u);
    const uint64_t* m = End();
    EXPECT_EQ(std::memcmp(State().transforms[slots[index]], matrix, 64), 0) << index;
    uint8_t library[64];
    kernel::ReadGuest(d3d::kLibraryTransforms + 64 * index, library, 64);
    EXPECT_EQ(std::memcmp(library, matrix, 64), 0) << index;
    // The transform array starts at byte 13092, which is not a multiple of 64, so a 64-byte matrix
    // always straddles two pieces. Slot 2 begins at 13220, inside piece 206, and ends in piece
    // 207; marking only the first would lose its tail.
    const uint32_t first = (13092 + 64 * slots[index]) / 64;
    EXPECT_EQ(MarkedPieces(m), (std::vector<uint32_t>{first, first + 1})) << index;
  }
  EXPECT_EQ(d3d::TransformSlot(10), -1);
  // Address zero, uncommitted memory, and an address where the 64 bytes would run past 4 GB. Each
  // must be refused before anything is stored, and the arguments are popped all the same.
  for (const uint32_t bad : {0u, 0x7FFF0000u, 0xFFFFFFF0u}) {
    Begin();
    const fixtures::HookResult r = Call(88, {0, bad});
    EXPECT_EQ(r.eax, d3d::kInvalidCall) << bad;
    EXPECT_EQ(r.popped, 12u);
    EXPECT_TRUE(NothingMarked());
  }
  Begin();
  // An index outside the table is not an error like a bad address: the call returns 0 and simply
  // has no effect.
  EXPECT_EQ(Call(88, {10, kScratch}).eax, 0u);
  EXPECT_TRUE(NothingMarked());
}

TEST_F(D3dTest, MaterialCopiesSixtyEightBytesOrRefusesAddressZero) {
  for (uint32_t i = 0; i < 17; ++i) kernel::Write(kScratch + 4 * i, F(i));
  Call(240, {kScratch});
  // The second and the last of the seventeen floats are sampled, so both the field order and the
  // full length of 68 bytes are covered.
  EXPECT_EQ(State().material.diffuse[1], F(1));
  EXPECT_EQ(State().material.power, F(16));
  Begin();
  EXPECT_EQ(Call(240, {0}).eax, d3d::kInvalidCall);
  EXPECT_TRUE(NothingMarked());
}

TEST_F(D3dTest, LightsCopyThenContinueIntoTheLibraryWithTheRegistersUnchanged) {
  for (uint32_t i = 0; i < 26; ++i) kernel::Write(kScratch + 4 * i, F(i));
  X86Context& ctx = harness->Context();
  // These registers are not parameters of the hook. They are set so that the check below can tell
  // whether the hook hands the caller's values on to the library untouched.
  ctx.ebx = 0x1234;
  ctx.esi = 0x5678;
  Call(239, {3, kScratch}, {0xC0, 0xD0});
  ASSERT_EQ(libraryCalls.size(), 1u);
  EXPECT_EQ(libraryCalls[0].name, "SetLight");
  EXPECT_EQ(libraryCalls[0].ctx.ecx, 0xC0u);
  EXPECT_EQ(libraryCalls[0].ctx.edx, 0xD0u);
  EXPECT_EQ(libraryCalls[0].ctx.ebx, 0x1234u);
  EXPECT_EQ(libraryCalls[0].ctx.esi, 0x5678u);
  EXPECT_EQ(kernel::ReadU32(libraryCalls[0].ctx.esp), fixtures::HookHarness::kReturnAddress)
      << "the library's function is entered at the hook's own frame";
  EXPECT_EQ(std::memcmp(&State().lights[3], kernel::GuestSpan(kScratch, 104), 104), 0);

  Begin();
  // Light index 8 and a light at address zero are both skipped by the copy, yet the library still
  // has to be entered for them, which brings its call count to three.
  Call(239, {8, kScratch});
  Call(239, {2, 0});
  EXPECT_TRUE(NothingMarked());
  EXPECT_EQ(libraryCalls.size(), 3u) << "the library runs in every case";

  Call(234, {5, 1});
  // Any nonzero value enables a light, here 7. Lights 5 and 1 give bits 0x20 and 0x02, so the mask
  // is 0x22; index 9 further down has no bit and changes nothing.
  Call(234, {1, 7});
  EXPECT_EQ(State().lightEnableMask, 0x22u);
  Call(234, {5, 0});
  Call(234, {9, 1});
  EXPECT_EQ(State().lightEnableMask, 0x02u);
  EXPECT_EQ(libraryCalls.size(), 7u);
  EXPECT_EQ(libraryCalls.back().name, "LightEnable");
}

TEST_F(D3dTest, SetTextureAddsTheNewReferenceBeforeReleasingTheOld) {
  constexpr uint32_t kA = kScratch + 0x100, kB = kScratch + 0x200;
  kernel::WriteU32(kA, 0x00040001);
  kernel::WriteU32(kB, 0x00040001);
  kernel::WriteU32(d3d::kDeviceDirtyFlags, 0x1);
  Call(97, {4, kA});  // stage 4 is stage 0
  EXPECT_EQ(kernel::ReadU32(d3d::kLibraryTextures), kA);
  EXPECT_EQ(State().textures[0], kA);
  // The hook adds 0x4800 to the dirty flags and must keep what was there, which is why the word
  // was preset to 1.
  EXPECT_EQ(kernel::ReadU32(d3d::kDeviceDirtyFlags), 0x4801u);
  Call(97, {0, kA});
  Call(97, {0, kB});
  Call(97, {0, 0});
  // Binding A a second time adds a reference and then drops one. In the opposite order the count
  // could reach zero while the texture is still being bound. Binding zero only releases.
  EXPECT_EQ(references, (std::vector<std::string>{"AddRef 200100", "AddRef 200100", "Release 200100",
                                                  "AddRef 200200", "Release 200100", "Release 200200"}));
  EXPECT_EQ(kernel::ReadU32(kA), 0x00040001u);
  EXPECT_EQ(kernel::ReadU32(kB), 0x00040001u);
  EXPECT_EQ(State().textures[0], 0u);

  references.clear();
  Call(241, {7, kB});
  EXPECT_EQ(kernel::ReadU32(d3d::kLibraryPalettes + 12), kB);
  EXPECT_EQ(State().palettes[3], kB);
  EXPECT_EQ(references, std::vector<std::string>{"AddRef 200200"});
}

TEST_F(D3dTest, StreamSeventeenBindsStreamOne) {
  constexpr uint32_t kBuffer = kScratch + 0x300;
  kernel::WriteU32(kBuffer, 0x00000001);
  Begin();
  Call(118, {17, kBuffer, 28});
  End();
  EXPECT_EQ(State().streams[1].buffer, kBuffer);
  EXPECT_EQ(State().streams[1].stride, 28u);
  // A library stream entry is 12 bytes with the stride at 0 and the buffer at 8. Stream 17 wraps
  // to 1, so its entry starts at byte 12.
  EXPECT_EQ(kernel::ReadU32(d3d::kLibraryStreams + 12), 28u);
  EXPECT_EQ(kernel::ReadU32(d3d::kLibraryStreams + 12 + 8), kBuffer);
  EXPECT_EQ(references, std::vector<std::string>{"AddRef 200300"});
}

TEST_F(D3dTest, SwitchTextureUsesAPrivateHeaderPerStage) {
  // Stage 2 has nothing bound: a zeroed header with only Data and Format.
  Call(243, {0x0000AB21}, {2u << 6, 0x00123000});
  const uint32_t header = d3d::SwitchTextureHeader(2);
  ASSERT_NE(header, 0u);
  EXPECT_EQ(State().textures[2], header);
  // Data is the second word of the header and Format the fourth. The stage arrives in the first
  // register shifted left by 6, so stage 2 is passed as 0x80.
  const uint32_t expected[5] = {0, 0x00123000, 0, 0x0000AB21, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kernel::ReadU32(header + 4 * i), expected[i]) << i;

  // Stage 1 with a texture bound: its header is copied, then Data and Format.
  constexpr uint32_t kTexture = kScratch + 0x400;
  const uint32_t words[5] = {0x00040003, 0x1000, 0x7, 0x0000CD21, 0x99};
  kernel::WriteGuest(kTexture, words, sizeof words);
  Call(97, {1, kTexture});
  references.clear();
  Call(243, {0x0000EE21}, {1u << 6, 0x00456000});
  const uint32_t second = d3d::SwitchTextureHeader(1);
  EXPECT_NE(second, header);
  // The first word ends in 4 although the texture was written with 3, because SetTexture added a
  // reference before the header was copied. The copy also keeps the third and fifth words.
  const uint32_t copied[5] = {0x00040004, 0x00456000, 0x7, 0x0000EE21, 0x99};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(kernel::ReadU32(second + 4 * i), copied[i]) << i;
  EXPECT_TRUE(references.empty()) << "no reference counts change";
  EXPECT_EQ(kernel::ReadU32(d3d::kLibraryTextures + 4), kTexture) << "the library's binding stays";
  Call(243, {0x0000FF21}, {1u << 6, 0x00789000});
  EXPECT_EQ(d3d::SwitchTextureHeader(1), second) << "kept for the life of the process";
  EXPECT_EQ(kernel::ReadU32(second + 4), 0x00789000u);
}

TEST_F(D3dTest, SyncGuestStatesCopiesAndMarksOnlyWhatChanged) {
  // The first call evens out whatever the two copies held at the start, so the second can be
  // expected to find no difference.
  d3d::SyncGuestStates();
  Begin();
  d3d::SyncGuestStates();
  EXPECT_TRUE(NothingMarked()) << "equal ranges are neither copied nor marked";

  // Writing the library's words directly stands for state that changed without passing through a
  // setter hook, which is what the sync has to pick up.
  kernel::WriteU32(d3d::kLibraryRenderStates + 4 * 100, 0x64);
  kernel::WriteU32(d3d::kLibraryStageStates + 128 * 2 + 4 * 21, 0x15);
  kernel::WriteU32(d3d::kLibraryRenderStates + 4 * 140, 0x8C);  // outside the synced range
  Begin();
  d3d::SyncGuestStates();
  const uint64_t* m = End();
  EXPECT_EQ(State().renderStates[100], 0x64u);
  EXPECT_EQ(State().textureStageStates[2][21], 0x15u);
  EXPECT_EQ(State().renderStates[140], 0u);
  // A range that differs is marked as a whole. State 100 alone is in piece 134, yet 133 to 136 are
  // expected; state 21 of stage 2 is at 9196 in piece 143, yet 142 is expected too. The other
  // stages are equal and stay unmarked.
  std::vector<uint32_t> expected = {128 + 5, 128 + 6, 128 + 7, 128 + 8, 128 + 14, 128 + 15};
  EXPECT_EQ(MarkedPieces(m), expected);
  Begin();
  d3d::SyncGuestStates();
  EXPECT_TRUE(NothingMarked());
}

TEST_F(D3dTest, BindingHooksRunTheLibraryOnAGuestThreadAndReleaseTheMutexOnExceptions) {
  constexpr uint32_t kBuffer = kScratch + 0x500;
  const fixtures::HookResult r = harness->CallSlotOnGuestThread(118, {0, kBuffer, 16});
  EXPECT_EQ(r.popped, 16u);
  EXPECT_EQ(State().streams[0].buffer, kBuffer);
  EXPECT_EQ(references, std::vector<std::string>{"AddRef 200500"});
  ASSERT_TRUE(harness->GuestThread());
  EXPECT_NE(harness->GuestThread()->threadId, 0u);

  // A type of its own, so that EXPECT_THROW cannot be satisfied by an exception from anywhere
  // else.
  struct GuestFault {};
  fixtures::HookHarness other;  // a second binding whose AddRef throws
  other.SetGuestFunction(d3d::kAddRef, [](X86Context&, uint8_t*) { throw GuestFault{}; });
  other.BindGuestFunctions();
  EXPECT_THROW(Call(97, {0, kBuffer}), GuestFault);
  EXPECT_TRUE(d3d::DeviceMutex.try_lock()) << "the mutex is released when guest code leaves by an exception";
  // Gives back the lock that the check itself took, since the mutex is global and outlives this
  // test.
  d3d::DeviceMutex.unlock();
}

TEST(D3dDeathTest, IndexDataUnavailableLogsAndAborts) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters in a program that has started threads. The harness is built inside the
  // statement, so the abort affects only the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        fixtures::HookHarness harness;
        d3d::InstallHooks();
        harness.CallSlot(238, {});
      },
      testing::KilledBySignal(SIGABRT), "error: d3d: D3D_IndexData is unknown for this image, add it to the config");
}

}  // namespace
