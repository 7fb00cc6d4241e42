/*
 * Checks the CSV telemetry from its settings to the finished file. The fixture builds an emitter,
 * a tick object and a looping field in guest memory; the tests start telemetry, call the row
 * functions directly or through hook slots 8 and 33, then stop it and read the file back.
 * Telemetry is global state, so every test that starts it relies on the stop in TearDown, and rows
 * are compared without their timestamp.
 */
#include "title/Telemetry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/GuestMemory.h"
#include "tests/fixtures/TempDir.h"
#include "tests/title/TitleFixture.h"

namespace {

using title::WriteF32;
using titletest::TitleFixture;

constexpr uint32_t kEmitter = 0x2C0000;
constexpr uint32_t kSlots = 0x2C1000;
constexpr uint32_t kParticles = 0x2C2000;
constexpr uint32_t kTickObject = 0x2C3000;
constexpr uint32_t kField = 0x2C4000;
constexpr uint32_t kNodes = 0x2C5000;

// A file that cannot be opened gives an empty list, so a missing golden file shows up as a size
// mismatch.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The row without its timestamp, which is the one column that varies.
std::string WithoutTimestamp(const std::string& row) { return row.substr(row.find(',') + 1); }

// The match is exact: case, a trailing space or another word leaves telemetry off, and a null
// pointer stands for an unset variable.
TEST(TelemetrySetting, OnlyExactlyOneOrTrueTurnsItOn) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"1", true}, {"true", true}, {"yes", false}, {"TRUE", false},
                        {"", false}, {nullptr, false}, {"0", false}, {"1 ", false}};
  for (const Case& c : cases)
    EXPECT_EQ(title::ParseTelemetryConfig(c.value, nullptr, nullptr, nullptr, nullptr).enabled, c.on)
        << (c.value ? c.value : "(unset)");
  const auto defaults = title::ParseTelemetryConfig("1", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(defaults.slot, 168);
  EXPECT_EQ(defaults.texId, 0u);
  EXPECT_EQ(defaults.maxRows, 100000u);
  EXPECT_EQ(defaults.path, "userdata/logs/timing_telemetry.csv");
  // A slot of -1 is accepted as a number, and the texture id may be written in hex.
  const auto set = title::ParseTelemetryConfig("1", "-1", "0x1234", "10", "/tmp/x.csv");
  EXPECT_EQ(set.slot, -1);
  EXPECT_EQ(set.texId, 0x1234u);
  EXPECT_EQ(set.maxRows, 10u);
  EXPECT_EQ(set.path, "/tmp/x.csv");
}

class Telemetry : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    // Must follow the base set-up, which zeroes the area these records live in.
    BuildEmitter();
  }
  void TearDown() override { title::StopTimingTelemetry(); }

  // Starting again begins a new file and sets the row count back to 0, even when the previous run
  // was not stopped first. A slot of -1 and a texture id of 0 each mean no filter.
  bool Start(int slot, uint32_t maxRows, uint32_t texId = 0) {
    title::TelemetryConfig config;
    config.enabled = true;
    config.slot = slot;
    config.texId = texId;
    config.maxRows = maxRows;
    config.path = path_;
    return title::StartTimingTelemetry(config);
  }
  // Stops before reading, so that the file is complete.
  std::vector<std::string> Finish() {
    title::StopTimingTelemetry();
    return Lines(path_);
  }

  // Two slots of three particles each; even particles are drawn.
  static void BuildEmitter() {
    // The emitter points to its slot table at +4 and to its particles at +12, with the number of
    // slots at +8.
    ASSERT_TRUE(kernel::WriteU32(kEmitter + 4, kSlots));
    ASSERT_TRUE(kernel::WriteU16(kEmitter + 8, 2));
    ASSERT_TRUE(kernel::WriteU32(kEmitter + 12, kParticles));
    // The chain heads are particle indices, one 16-bit word per slot: slot 0 starts at particle 0
    // and slot 1 at particle 3.
    ASSERT_TRUE(kernel::WriteU16(kEmitter + 20, 0));
    ASSERT_TRUE(kernel::WriteU16(kEmitter + 22, 3));
    const uint32_t tex[2] = {0x1234, 0xABCD};
    const uint16_t flags[2] = {0x0011, 0x0002};
    const float accel[2][3] = {{0.5f, -9.75f, 0.25f}, {0.0f, -1.0f, 0.0f}};
    for (uint32_t s = 0; s < 2; ++s) {
      // Slot records are 432 bytes apart. Only the second has texture 0xABCD, which lets the
      // texture filter pick out one slot.
      const uint32_t record = kSlots + 432 * s;
      ASSERT_TRUE(kernel::WriteU32(record + 296, tex[s]));
      ASSERT_TRUE(kernel::WriteU16(record + 288, flags[s]));
      for (uint32_t a = 0; a < 3; ++a) ASSERT_TRUE(WriteF32(record + 64 + 4 * a, accel[s][a]));
      ASSERT_TRUE(kernel::WriteU8(record + 183, s == 1 ? 3 : 0));
    }
    for (uint32_t k = 0; k < 6; ++k) {
      const uint32_t p = kParticles + 96 * k;
      const float fk = static_cast<float>(k);
      // Links are particle indices ended by 0xFFFF, which makes the chains 0-1-2 and 3-4-5.
      ASSERT_TRUE(kernel::WriteU16(p + 2, (k % 3 == 2) ? 0xFFFF : k + 1));
      ASSERT_TRUE(kernel::WriteU8(p + 7, static_cast<uint8_t>(k)));
      ASSERT_TRUE(kernel::WriteU8(p + 11, static_cast<uint8_t>(10 * k + 5)));
      ASSERT_TRUE(kernel::WriteU16(p + 14, static_cast<uint16_t>(-static_cast<int16_t>(k))));
      ASSERT_TRUE(WriteF32(p + 16, fk));
      ASSERT_TRUE(WriteF32(p + 20, fk + 0.5f));
      ASSERT_TRUE(WriteF32(p + 24, -fk));
      ASSERT_TRUE(WriteF32(p + 28, 2.0f));
      ASSERT_TRUE(WriteF32(p + 32, 0.25f * fk));
      ASSERT_TRUE(WriteF32(p + 36, -1.0f));
      ASSERT_TRUE(WriteF32(p + 44, 0.5f));
      // This float decides whether a draw row is written: 0 for the even particles, which are
      // drawn, and 1 for the odd ones.
      ASSERT_TRUE(WriteF32(p + 48, (k % 2) ? 1.0f : 0.0f));
      ASSERT_TRUE(WriteF32(p + 52, fk));
      ASSERT_TRUE(WriteF32(p + 56, 4.0f));
      ASSERT_TRUE(WriteF32(p + 80, 0.125f));
      ASSERT_TRUE(WriteF32(p + 84, 0.0625f));
    }
    // A pattern easy to spot in the rows; it comes back as 0xDEADBEEF in the tick row.
    ASSERT_TRUE(kernel::WriteU32(0x342AA4, 0xDEADBEEF));
    ASSERT_TRUE(WriteF32(0x2E0D38, 0.015625f));
    // The tick object keeps its slot number at +988, which the slot filter compares; the 1.5 at
    // +624 appears in the tick row.
    ASSERT_TRUE(kernel::WriteU16(kTickObject + 988, 0xFFFF));
    ASSERT_TRUE(WriteF32(kTickObject + 624, 1.5f));
    // A field of two nodes chained in a loop.
    ASSERT_TRUE(kernel::WriteU32(kField + 12, kNodes));
    for (uint32_t n = 0; n < 2; ++n) {
      const uint32_t node = kNodes + 96 * n;
      ASSERT_TRUE(kernel::WriteU8(node + 5, 7));
      // Node 0 links to 1 and node 1 back to 0, so a walk has to stop by itself after two rows.
      ASSERT_TRUE(kernel::WriteU16(node + 62, static_cast<uint16_t>(1 - n)));
      for (uint32_t a = 0; a < 3; ++a) ASSERT_TRUE(WriteF32(node + 32 + 4 * a, static_cast<float>(3 * n + a + 1)));
    }
  }

  // Declared before the path because members are initialised in order and the path is built from
  // the directory.
  fixtures::TempDir dir_;
  std::string path_ = dir_ / "timing_telemetry.csv";
};

TEST_F(Telemetry, RowsMatchTheGoldenFile) {
  ASSERT_TRUE(Start(-1, 100000));
  title::TelemetryIntegrateRow(kEmitter, 1.0f / 30.0f, 0.015625f);
  title::TelemetryDrawRow(kEmitter);
  title::TelemetryPostIntegrateRow(kEmitter, 0.015625f);
  title::TelemetryTickRow(kTickObject, 0.015625f);
  title::TelemetryFieldBeforeRow(kField, 0, 0.015625f);
  title::TelemetryFieldAfterRow(kField, 1, 0.015625f);
  // Six particles integrated, three drawn, six after integration, one tick, and two field nodes
  // both before and after.
  EXPECT_EQ(title::TelemetryRowsWritten(), 6u + 3u + 6u + 1u + 2u + 2u);
  const auto lines = Finish();
  const auto golden = Lines(std::string(KESTREL_TITLE_GOLDEN_DIR) + "/timing_telemetry.csv");
  ASSERT_EQ(lines.size(), golden.size());
  EXPECT_EQ(lines[0], golden[0]);  // the header
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(WithoutTimestamp(lines[i]), WithoutTimestamp(golden[i])) << "row " << i;
    // The timestamp differs from run to run, so it is only held to a range.
    const double stamp = std::stod(lines[i].substr(0, lines[i].find(',')));
    EXPECT_GE(stamp, 0.0);
    EXPECT_LT(stamp, 60.0);
  }
}

TEST_F(Telemetry, SlotAndTextureFiltersChooseTheRows) {
  struct Case {
    int slot;
    uint32_t texId;
    size_t rows;
  };
  // Each slot has three particles. Slot 168 is past this emitter's two slots and 0x9999 matches no
  // texture, so both leave only the header.
  const Case cases[] = {{-1, 0, 6}, {1, 0, 3}, {0, 0, 3}, {168, 0, 0}, {-1, 0xABCD, 3}, {-1, 0x9999, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(Start(c.slot, 100000, c.texId));
    title::TelemetryIntegrateRow(kEmitter, 0.01f, 0.01f);
    const auto lines = Finish();
    ASSERT_EQ(lines.size(), 1 + c.rows) << c.slot << " " << c.texId;
    for (size_t i = 1; i < lines.size(); ++i) {
      if (c.slot >= 0) {
        // The slot column follows the object's address; the commas on both sides keep slot 1 from
        // matching a longer number.
        EXPECT_NE(lines[i].find(",integrate,sub_001245F0,0x002C0000," + std::to_string(c.slot) + ","),
                  std::string::npos);
      }
    }
  }
}

TEST_F(Telemetry, TheRowLimitStopsAChainAndLaterCalls) {
  // Three rows come from the first slot and one from the second, where the limit cuts the chain.
  // The three calls after that add nothing.
  ASSERT_TRUE(Start(-1, 4));
  title::TelemetryIntegrateRow(kEmitter, 0.01f, 0.01f);
  EXPECT_EQ(title::TelemetryRowsWritten(), 4u);
  title::TelemetryPostIntegrateRow(kEmitter, 0.01f);
  title::TelemetryTickRow(kTickObject, 0.01f);
  title::TelemetryFieldBeforeRow(kField, 0, 0.01f);
  const auto lines = Finish();
  ASSERT_EQ(lines.size(), 5u);
  // The fourth row is the first of the second slot's chain.
  EXPECT_NE(lines[4].find(",integrate,sub_001245F0,0x002C0000,1,0x0000ABCD,3,"), std::string::npos) << lines[4];
}

TEST_F(Telemetry, AnUnwritablePathLeavesItOffAndTheHooksStillRun) {
  title::TelemetryConfig config;
  config.enabled = true;
  config.slot = -1;
  // The parent directory does not exist and is not created, so the start fails.
  config.path = dir_ / "missing/t.csv";
  EXPECT_FALSE(title::StartTimingTelemetry(config));
  EXPECT_FALSE(title::TelemetryEnabled());
  auto& ticks = FakeRoutine(0x3A0A0, 1);
  auto& draws = FakeRoutine(0x124FF0, 0);
  // Popped bytes are the return address plus the routine's arguments: 8 for the tick with its one
  // float, 4 for the draw without any.
  auto result = h.CallSlot(8, {Bits(0.01f)}, {kTickObject, 0});
  EXPECT_EQ(result.popped, 8u);
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].ecx, kTickObject);
  result = h.CallSlot(33, {}, {kEmitter, 0});
  EXPECT_EQ(result.popped, 4u);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(title::TelemetryRowsWritten(), 0u);
}

TEST_F(Telemetry, HookEntriesWriteTheirRowsBeforeTheRoutine) {
  ASSERT_TRUE(Start(-1, 100000));
  size_t rowsSeen = 0;
  h.SetImport(titletest::ImportSlot(0x124FF0), [&rowsSeen](X86Context& ctx, uint8_t*) {
    // Sampled inside the routine, so a count of 3 proves that the draw rows were written before it
    // was entered.
    rowsSeen = title::TelemetryRowsWritten();
    fixtures::ReturnFromGuestRoutine(ctx, 0, 0);
  });
  h.CallSlot(33, {}, {kEmitter, 0});
  EXPECT_EQ(rowsSeen, 3u);
  // A tick with a slot other than the configured one writes nothing.
  ASSERT_TRUE(Start(5, 100000));
  auto& ticks = FakeRoutine(0x3A0A0, 1);
  ASSERT_TRUE(kernel::WriteU16(kTickObject + 988, 4));
  h.CallSlot(8, {Bits(0.01f)}, {kTickObject, 0});
  EXPECT_EQ(title::TelemetryRowsWritten(), 0u);
  ASSERT_TRUE(kernel::WriteU16(kTickObject + 988, 5));
  h.CallSlot(8, {Bits(0.01f)}, {kTickObject, 0});
  EXPECT_EQ(title::TelemetryRowsWritten(), 1u);
  // The filter affects the rows alone: the routine ran for both ticks.
  EXPECT_EQ(ticks.size(), 2u);
  const auto lines = Finish();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(WithoutTimestamp(lines[1]),
            "0,tick,sub_0003A0A0,0x002C3000,5,0,0,0.010000,0.010000,0.0,1.50000,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0,0,"
            "0xDEADBEEF,0.0,0.0,0.0,0x0000,0.0,0.0,0");
}

}  // namespace
