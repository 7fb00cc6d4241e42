/*
 * Tests the exports that report console settings, stand in for devices and end the process. Each
 * test fills guest memory with a marker, calls an export by ordinal, and checks the result, the
 * stack bytes removed and the bytes just past the buffer. The settings, the launch page pointer
 * and the launch handler are shared by the whole process, so the fixture resets the last two and
 * tests set the aspect ratio before relying on it. The exit paths run as death tests, since a
 * successful call does not return.
 */
#include "kernel/Firmware.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/services/Settings.h"
#include "kernel/Av.h"
#include "kernel/ConsoleSettings.h"
#include "kernel/KernelData.h"
#include "tests/kernel/RtlExportHarness.h"

namespace {

using kestrel_test::ExportTest;

class FirmwareTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    // The data blocks must exist before the launch page pointer, data export 164, can be cleared
    // through its address.
    kernel::InitKernelData();
    kernel::WriteU32(guest::KernelDataAddress(164), 0);
    kernel::SetLaunchHandler(nullptr);
  }
  // The size is 1280 by 720 in both cases, so a difference in the results comes from the aspect
  // setting alone.
  void SetWidescreen(bool wide) {
    app::Settings& s = app::GetSettings();
    s.width = 1280;
    s.height = 720;
    s.aspect_ratio = std::string(wide ? "16:9" : "4:3");
  }
};

TEST_F(FirmwareTest, NonVolatileSettingsTable) {
  struct Row { uint32_t index; uint32_t length; bool wide; uint32_t type; uint32_t result; uint32_t value; };
  // Index 9 has room for 8 bytes but reports 4, and the rest is zeroed. The unknown index 0x1234
  // still succeeds with a value of 0. With 3 bytes the type and the needed length are reported as
  // usual, but no part of the value is written.
  const Row rows[] = {
      {8, 4, true, 4, 4, 0x90000},    {8, 4, false, 4, 4, 0x80000},  {7, 4, false, 4, 4, 1},
      {9, 8, false, 4, 4, 0x10001},   {18, 4, true, 4, 4, 1},        {259, 4, false, 4, 4, 0x400100},
      {260, 4, false, 4, 4, 1},       {0x1234, 4, false, 4, 4, 0},   {8, 3, true, 4, 4, 0},  // too short: zeroed only
  };
  const uint32_t type = kArea, result = kArea + 4, value = kArea + 0x100;
  for (const Row& row : rows) {
    SetWidescreen(row.wide);
    // The marker makes untouched bytes visible, so zeros inside the buffer and 0xEE right after it
    // both prove something.
    ASSERT_TRUE(kernel::FillGuest(kArea, 0xEE, 0x200));
    const auto r = Call(24, {row.index, type, value, row.length, result});
    EXPECT_EQ(r.eax, 0u);
    // Five arguments and the return address, 5 * 4 + 4 bytes.
    EXPECT_EQ(r.popped, 24u);
    EXPECT_EQ(kernel::ReadU32(type), row.type) << row.index;
    EXPECT_EQ(kernel::ReadU32(result), row.result) << row.index;
    if (row.length >= 4) {
      EXPECT_EQ(kernel::ReadU32(value), row.value) << row.index;
    }
    EXPECT_EQ(Bytes(value + 4, row.length > 4 ? row.length - 4 : 0), std::string(row.length > 4 ? row.length - 4 : 0, '\0'));
    if (row.length < 4) {
      EXPECT_EQ(Bytes(value, row.length), std::string(row.length, '\0'));
    }
    EXPECT_EQ(kernel::ReadU8(value + row.length), 0xEE) << "wrote past the buffer";
  }
  // Null pointers are skipped.
  EXPECT_EQ(Call(24, {8, 0, 0, 4, 0}).eax, 0u);
}

TEST_F(FirmwareTest, FullSettingsImage) {
  const uint32_t type = kArea, result = kArea + 4, value = kArea + 0x100;
  for (bool wide : {false, true}) {
    SetWidescreen(wide);
    ASSERT_TRUE(kernel::FillGuest(kArea, 0xEE, 0x400));
    // Index 0xFFFF asks for the whole 256-byte image. Its fields agree with the single settings:
    // the video flags of index 8 are at offset 236 and the value of index 9 at 240.
    Call(24, {0xFFFF, type, value, 256, result});
    EXPECT_EQ(kernel::ReadU32(type), 3u);
    EXPECT_EQ(kernel::ReadU32(result), 256u);
    std::string expected(256, '\0');
    auto put = [&](size_t at, uint32_t v) { std::memcpy(&expected[at], &v, 4); };
    put(44, 1);
    put(88, 0x400100);
    put(232, 1);
    put(236, wide ? 0x90000 : 0x80000);
    put(240, 0x10001);
    EXPECT_EQ(Bytes(value, 256), expected);
    EXPECT_EQ(kernel::ReadU8(value + 256), 0xEE);
  }
  // 200 bytes: zero-filled, no field, still reports 256.
  ASSERT_TRUE(kernel::FillGuest(kArea, 0xEE, 0x400));
  // Offsets 44 and 88 would fit into 200 bytes, yet they stay zero too: the fields are written all
  // together or not at all.
  Call(24, {0xFFFF, type, value, 200, result});
  EXPECT_EQ(kernel::ReadU32(type), 3u);
  EXPECT_EQ(kernel::ReadU32(result), 256u);
  EXPECT_EQ(Bytes(value, 200), std::string(200, '\0'));
  EXPECT_EQ(kernel::ReadU8(value + 200), 0xEE);
  // A length running past guest memory does not fault: the zero-fill is
  // refused, the in-range value is still written.
  kernel::WriteU32(kArea + kAreaSize - 8, 0x12345678);
  // The value starts at the last word of the area. The marker one word lower shows that nothing
  // before the buffer is touched.
  Call(24, {7, 0, kArea + kAreaSize - 4, 0x10000, 0});
  EXPECT_EQ(kernel::ReadU32(kArea + kAreaSize - 4), 1u);
  EXPECT_EQ(kernel::ReadU32(kArea + kAreaSize - 8), 0x12345678u);
  EXPECT_EQ(Call(29, {8, 4, value, 4}).popped, 20u);
}

TEST_F(FirmwareTest, VideoEncoderAndSavedAddress) {
  struct Row { uint32_t option; bool wide; uint32_t value; };
  for (const Row& row : {Row{6, true, 0x490104}, Row{6, false, 0x480104}, Row{5, true, 0}, Row{0, false, 0}}) {
    SetWidescreen(row.wide);
    // The marker shows that options without a value write 0 instead of leaving the result alone.
    kernel::WriteU32(kArea, 0xEEEEEEEE);
    const auto r = Call(2, {0xFD000000, row.option, 0, kArea});
    EXPECT_EQ(r.popped, 20u);
    EXPECT_EQ(kernel::ReadU32(kArea), row.value) << row.option << " " << row.wide;
    EXPECT_EQ(kernel::TvEncoderOptionValue(row.option, row.wide), row.value);
  }
  // A null result pointer is accepted. Ordinal 4 stores an address that ordinal 1 returns; storing
  // 0 afterwards keeps it from reaching later tests.
  EXPECT_EQ(Call(2, {0, 6, 0, 0}).eax, 0u);
  EXPECT_EQ(Call(4, {0x80123000}).popped, 8u);
  EXPECT_EQ(Call(1, {}).eax, 0x80123000u);
  Call(4, {0});
  EXPECT_EQ(Call(1, {}).eax, 0u);
  EXPECT_EQ(Call(3, {0, 0, 0, 0, 0, 0}).popped, 28u);
}

TEST_F(FirmwareTest, DeviceStubsAnswerAndPop) {
  // The expected pop follows from the arguments, four bytes for each plus four for the return
  // address: six arguments give 28. A wrong count would shift the caller's stack even for a stub
  // that does nothing.
  struct Row { uint32_t ordinal; std::initializer_list<uint32_t> args; uint32_t eax; uint32_t popped; };
  const Row rows[] = {
      {36, {}, 0, 4}, {366, {1}, 0, 8}, {365, {}, 0, 4}, {252, {1}, 0, 8}, {253, {0, 0}, 0, 12},
      {90, {0}, 0, 8}, {91, {0}, 0, 8}, {248, {1, 2}, 0, 12}, {251, {}, 0, 4},
      {65, {0, 0, 0, 0, 0, kArea}, 0xC0000001, 28}, {74, {0, 0}, 0xC0000010, 12},
      {62, {0, 0, 0, 0, 0, 0, 0}, 0, 32}, {85, {0, 0, 0, 0, 0}, 0xC0000001, 24},
      {83, {0, 0, 0}, 0, 16}, {81, {0}, 0, 8}, {359, {0}, 0, 8}, {86, {}, 0xC0000001, 4}, {87, {}, 0, 4},
      {358, {}, 0, 4}, {47, {0, 1}, 0, 12},
  };
  for (const Row& row : rows) {
    const auto r = Call(row.ordinal, row.args);
    EXPECT_EQ(r.eax, row.eax) << row.ordinal;
    EXPECT_EQ(r.popped, row.popped) << row.ordinal;
  }
  EXPECT_EQ(kernel::ReadU32(kArea), 0u) << "IoCreateDevice writes nothing";

  EXPECT_EQ(Call(35, {}).eax, 16u);
  Call(37, {40});
  EXPECT_EQ(Call(35, {}).eax, 40u);
  // The value set by ordinal 37 stays for the life of the process, so the starting 16 is restored.
  Call(37, {16});

  ASSERT_TRUE(kernel::FillGuest(kArea, 0xEE, 64));
  EXPECT_EQ(Call(46, {0, 0, 0, kArea, 8, 0x100}).popped, 28u);  // a read: low byte 0
  EXPECT_EQ(Bytes(kArea, 9), std::string(8, '\0') + "\xEE");
  ASSERT_TRUE(kernel::FillGuest(kArea, 0xEE, 64));
  Call(46, {0, 0, 0, kArea, 8, 1});  // a write does nothing
  EXPECT_EQ(Bytes(kArea, 1), "\xEE");

  ASSERT_TRUE(kernel::FillGuest(kArea, 0xEE, 64));
  // The call fails, but the 16 output bytes are still zeroed and the returned length at kArea + 32
  // is set to 0. Byte 17 keeps its marker.
  const auto r = Call(84, {0, 0, 0, 0, kArea, 16, kArea + 32, 0});
  EXPECT_EQ(r.eax, 0xC0000001u);
  EXPECT_EQ(r.popped, 36u);
  EXPECT_EQ(Bytes(kArea, 17), std::string(16, '\0') + "\xEE");
  EXPECT_EQ(kernel::ReadU32(kArea + 32), 0u);
}

class FirmwareDeathTest : public FirmwareTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FirmwareTest::SetUp();
  }
  // Builds a launch page with type 1 in its first word and the path at offset 8, then publishes
  // its address through data export 164.
  void SetLaunch(const std::string& path) {
    const uint32_t page = kArea + 0x1000;
    ASSERT_TRUE(kernel::FillGuest(page, 0, 4096));
    kernel::WriteU32(page, 1);
    PutText(page + 8, path);
    kernel::WriteU32(guest::KernelDataAddress(164), page);
  }
};

// Exits with code 3, so a call to it makes the check for exit code 0 fail.
bool FailingHandler(const std::string&, uint32_t) { std::_Exit(3); }

// Prints its arguments to stderr, where the death test can match them, and declines the launch.
bool RefusingHandler(const std::string& path, uint32_t page) {
  std::fprintf(stderr, "handler asked for %s with page %08X\n", path.c_str(), page);
  return false;
}

TEST_F(FirmwareDeathTest, ReturnToFirmwareEndsTheProcessWithCodeZero) {
  // No launch page: registers dumped, then the orderly exit.
  EXPECT_EXIT(Call(49, {2}), testing::ExitedWithCode(0), "error:   eax .*Exit \\(0\\)");
  // A launch page with another routine does not consult the handler.
  SetLaunch("\\Device\\CdRom0\\other.xbe");
  kernel::SetLaunchHandler(&FailingHandler);
  EXPECT_EXIT(Call(49, {0}), testing::ExitedWithCode(0), "error:   eax ");
  kernel::SetLaunchHandler(&RefusingHandler);
  // Routine 2 with a path that has no translated image: asked, refused, exit 0.
  EXPECT_EXIT(Call(49, {2}), testing::ExitedWithCode(0),
              "handler asked for \\\\Device\\\\CdRom0\\\\other.xbe with page 00201000.*error:   eax .*Exit \\(0\\)");
  // The launch page and the refusing handler are still in place here, and this export must end
  // with code 0 all the same.
  EXPECT_EXIT(Call(360, {}), testing::ExitedWithCode(0), "Exit \\(0\\)");
}

}  // namespace
