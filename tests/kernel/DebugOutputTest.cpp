/*
 * Runs the formatted-output and debug exports against guest memory and compares the bytes, eax,
 * popped stack size and log text they leave behind. The tests write format strings and arguments
 * into a guest scratch area, call an export by ordinal, then inspect the result. SetUp routes log
 * messages into a list that Logged searches under the same mutex, so a check on log text has to
 * follow the call that produces it. Exports that end the process are run in death-test children.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/Log.h"
#include "kernel/Printf.h"
#include "tests/fixtures/NoCoreFile.h"
#include "tests/kernel/RtlExportHarness.h"

namespace {

using kestrel_test::ExportTest;

class DebugOutputTest : public ExportTest {
 protected:
  static constexpr uint32_t kFormat = kArea + 0x100, kBuffer = kArea + 0x800, kText = kArea + 0x400;
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> lines;
  void SetUp() override {
    ExportTest::SetUp();
    app::SetLogCapture([this](int level, const std::string& message) {
      std::lock_guard lock(mutex);
      lines.emplace_back(level, message);
    });
  }
  // The capture lambda holds this, so it must be removed before the fixture is destroyed.
  void TearDown() override { app::SetLogCapture(nullptr); }
  bool Logged(int level, const std::string& message) {
    std::lock_guard lock(mutex);
    for (const auto& [l, m] : lines)
      if (l == level && m == message) return true;
    return false;
  }
};

TEST_F(DebugOutputTest, SnprintfTruncatesWithoutNulAndReportsMinusOne) {
  PutText(kFormat, "%d");
  struct Row { uint32_t size; std::string bytes; uint32_t eax; };
  // With 12345, size 4 stores four digits and leaves the # at index 4, while size 6 has room for
  // the NUL and returns 5. That row states its length, 7, because a plain literal would end at the
  // embedded NUL.
  const Row rows[] = {
      {4, "1234#", 0xFFFFFFFF},
      {5, "12345#", 0xFFFFFFFF},  // no room for the NUL: still -1
      {6, std::string("12345\0#", 7), 5},
      {0, "#", 0xFFFFFFFF},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(kernel::FillGuest(kBuffer, '#', 16));
    const auto r = Call(361, {kBuffer, row.size, kFormat, 12345});
    EXPECT_EQ(r.eax, row.eax) << row.size;
    EXPECT_EQ(r.popped, 4u);  // cdecl
    EXPECT_EQ(Bytes(kBuffer, row.bytes.size()), row.bytes) << row.size;
  }
}

TEST_F(DebugOutputTest, SprintfReadsVarargsFromTheGuestStack) {
  PutText(kFormat, "%s=%5.2f [%-4d] %x%%");
  PutText(kText, "pi");
  const double pi = 3.14159;
  // A double fills two 32-bit argument slots, low word first.
  uint32_t words[2];
  std::memcpy(words, &pi, 8);
  ASSERT_TRUE(kernel::FillGuest(kBuffer, '#', 64));
  const auto r = Call(362, {kBuffer, kFormat, kText, words[0], words[1], 7, 255});
  const std::string expected = "pi= 3.14 [7   ] ff%";
  EXPECT_EQ(r.eax, expected.size());
  EXPECT_EQ(r.popped, 4u);
  // The two extra bytes show that one NUL was written and that the fill after it was left alone.
  EXPECT_EQ(Bytes(kBuffer, expected.size() + 2), expected + std::string("\0#", 2));
  // An unwritable buffer is left alone; the length is still reported.
  EXPECT_EQ(Call(362, {0xFFFFFFF8, kFormat, kText, words[0], words[1], 7, 255}).eax, expected.size());
}

TEST_F(DebugOutputTest, FormatGuestStringReadsGuestMemory) {
  PutText(kFormat, "%s|%c|%n|%d\r\n\n");
  PutText(kText, "abc");
  const uint32_t argsAt = kArea + 0x600;
  // %n uses up the kArea slot without storing to it, so %d still reads 42.
  const uint32_t argv[4] = {kText, 'z', kArea, 42};
  Put(argsAt, argv, sizeof argv);
  const uint32_t before = kernel::ReadU32(kArea);
  EXPECT_EQ(kernel::FormatGuestString(kFormat, argsAt, true), "abc|z||42");
  EXPECT_EQ(kernel::FormatGuestString(kFormat, argsAt, false), "abc|z||42\r\n\n");
  EXPECT_EQ(kernel::ReadU32(kArea), before);  // %n wrote nothing
  EXPECT_EQ(kernel::FormatGuestString(0, argsAt, false), "");
}

TEST_F(DebugOutputTest, LoggingExports) {
  PutText(kFormat, "frame %u done\r\n\n");
  auto r = Call(8, {kFormat, 17});
  EXPECT_EQ(r.popped, 4u);
  EXPECT_TRUE(Logged(1, "DbgPrint: frame 17 done"));

  PutText(kText, "x > 0");
  PutText(kText + 0x40, "game.cpp");
  PutText(kText + 0x80, "oops");
  r = Call(264, {kText, kText + 0x40, 42, kText + 0x80});
  // Return address plus four arguments, 4 + 16: this export pops its own arguments, unlike
  // DbgPrint above.
  EXPECT_EQ(r.popped, 20u);
  EXPECT_TRUE(Logged(3, "RtlAssert: x > 0 at game.cpp:42 oops"));
  // Null string addresses print as empty text while the separators stay.
  Call(264, {0, 0, 7, 0});
  EXPECT_TRUE(Logged(3, "RtlAssert:  at :7 "));

  r = Call(5, {});
  EXPECT_EQ(r.popped, 4u);
  EXPECT_TRUE(Logged(2, "DbgBreakPoint from 00012340"));
  r = Call(6, {0xC0DE});
  EXPECT_EQ(r.popped, 8u);
  EXPECT_TRUE(Logged(2, "DbgBreakPointWithStatus 0000C0DE from 00012340"));
}

class DebugOutputDeathTest : public DebugOutputTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DebugOutputTest::SetUp();
  }
};

TEST_F(DebugOutputDeathTest, RipAndBugCheckTrap) {
  PutText(kText, "NtFoo");
  PutText(kText + 0x40, "p != 0");
  PutText(kText + 0x80, "bad");
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        Call(352, {kText, kText + 0x40, kText + 0x80});
      },
      testing::KilledBySignal(SIGTRAP), "error: RtlRip: NtFoo p != 0 bad.*guest trap at 00012340: RtlRip");
  EXPECT_EXIT(
      {
        fixtures::NoCoreFile();
        Call(95, {0xDEAD});
      },
      testing::KilledBySignal(SIGTRAP), "error: KeBugCheck 0000DEAD.*guest trap at 00012340: KeBugCheck");
}

}  // namespace
