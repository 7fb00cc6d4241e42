/*
 * Checks the kernel's export table and the data blocks behind its data exports. The census reads
 * the registration macros out of the source text and compares them both ways with the table in the
 * running program, so a registration that was dropped, doubled or made outside the macros shows
 * up. The data tests start the kernel data and compare fixed guest addresses with expected bytes.
 * The last test reads the clocks while the tick thread updates them and looks for values that run
 * backwards or are torn.
 */
#include "kernel/ExportTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "kernel/Dispatch.h"
#include "kernel/KernelData.h"
#include "tests/kernel/GuestFixture.h"

namespace {

// Ordinals of the function exports the kernel implements once every module is in.
const std::set<uint32_t> kFunctionOrdinals = {1, 2, 3, 4, 5, 6, 8, 14, 15, 17, 23, 24, 26, 29, 35, 36, 37, 44, 46, 47, 49, 51, 52, 53, 54, 55, 56, 57, 58, 62, 65, 67, 69, 74, 76, 81, 83, 84, 85, 86, 87, 90, 91, 92, 95, 97, 98, 99, 100, 101, 103, 104, 107, 108, 109, 110, 112, 113, 119, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 137, 138, 139, 140, 142, 143, 144, 145, 146, 148, 149, 150, 151, 152, 153, 158, 159, 160, 161, 165, 166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 178, 179, 180, 181, 182, 184, 185, 186, 187, 189, 190, 191, 192, 193, 194, 195, 196, 197, 198, 199, 200, 202, 203, 204, 205, 206, 207, 210, 211, 215, 217, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229, 230, 231, 232, 233, 234, 235, 236, 237, 238, 243, 246, 247, 248, 250, 251, 252, 253, 254, 255, 258, 260, 261, 262, 263, 264, 266, 267, 268, 269, 270, 271, 272, 273, 274, 275, 276, 277, 278, 279, 280, 281, 282, 283, 284, 285, 286, 287, 288, 289, 290, 291, 292, 293, 294, 295, 296, 298, 299, 300, 301, 302, 304, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314, 315, 316, 317, 318, 319, 320, 327, 328, 335, 336, 337, 338, 339, 340, 344, 345, 346, 347, 349, 352, 358, 359, 360, 361, 362, 365, 366};

// A registration as written in the sources; the file name serves to locate a failure.
struct SourceRegistration {
  uint32_t ordinal;
  std::string name;
  std::string file;
};

// Every registration macro written in the kernel's sources.
std::vector<SourceRegistration> RegistrationsInSources() {
  namespace fs = std::filesystem;
  std::vector<SourceRegistration> found;
  // Accepts the plain macro and its 64 and _RAW forms at the start of a line, capturing the
  // ordinal as group 2 and the name as group 3. Ordinal and name must stand on the macro's own
  // line: a registration broken before the name is not found, and the census then reports it as
  // registered outside the macros.
  const std::regex pattern(R"(^\s*KERNEL_EXPORT(64|_RAW)?\((\d+),\s*(\w+),)");
  for (const char* folder : {"kernel", "kernel/fs"}) {
    fs::path dir = fs::path(KESTREL_SOURCE_DIR) / folder;
    if (!fs::is_directory(dir)) continue;
    // The iterator does not descend into subfolders, which is why kernel/fs is listed on its own.
    // A new subfolder with exports has to be added to that list.
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().extension() != ".cpp") continue;
      std::ifstream in(entry.path());
      std::string line;
      std::smatch m;
      while (std::getline(in, line)) {
        if (std::regex_search(line, m, pattern)) {
          found.push_back({uint32_t(std::stoul(m[2])), m[3], entry.path().filename().string()});
        }
      }
    }
  }
  return found;
}

TEST(KernelExportTable, CensusMatchesSourcesAndStandardNames) {
  auto sources = RegistrationsInSources();
  // Missing folders are skipped silently above, so a wrong source path would otherwise pass the
  // loop below without checking anything.
  ASSERT_FALSE(sources.empty());
  std::set<uint32_t> seen;
  for (const auto& r : sources) {
    SCOPED_TRACE(r.file + ": " + r.name);
    EXPECT_TRUE(seen.insert(r.ordinal).second) << "ordinal registered twice";
    // First direction, from source to table: each ordinal written in a macro must be unique and
    // have a row with a function and the same name.
    const guest::KernelExport& row = guest::KernelExportRow(r.ordinal);
    EXPECT_NE(row.function, nullptr) << "registration dropped";
    EXPECT_STREQ(row.name, r.name.c_str());
  }
  uint32_t functions = 0, data = 0;
  // Second direction, from table to source: each row with a function must be on the fixed list and
  // have been seen in a macro. Adding an export therefore means updating kFunctionOrdinals and
  // both totals of 244.
  for (uint32_t ordinal = 0; ordinal < guest::kKernelExportCount; ++ordinal) {
    const guest::KernelExport& row = guest::KernelExportRow(ordinal);
    SCOPED_TRACE(ordinal);
    if (row.function) {
      ++functions;
      EXPECT_TRUE(kFunctionOrdinals.count(ordinal)) << "not a function export of this kernel";
      EXPECT_TRUE(seen.count(ordinal)) << "registered outside the export macros";
    }
    if (row.dataAddress) ++data;
    if (row.name) {
      // An assertion rather than an expectation, because the next line indexes the name array with
      // this ordinal.
      ASSERT_LT(ordinal, guest::kKernelExportNameCount);
      EXPECT_STREQ(row.name, guest::KernelExportNames[ordinal]);
    }
  }
  EXPECT_EQ(functions, sources.size());
  EXPECT_EQ(functions, 244u);  // every function export of this kernel is registered
  EXPECT_EQ(data, 31u);
  EXPECT_EQ(kFunctionOrdinals.size(), 244u);
}

TEST(KernelExportTable, NamesAndQueries) {
  // Ordinals without a name, at either end of the range or far past it, give a question mark and
  // not a null pointer.
  EXPECT_STREQ(guest::KernelExportName(0), "?");
  EXPECT_STREQ(guest::KernelExportName(367), "?");
  EXPECT_STREQ(guest::KernelExportName(1000), "?");
  EXPECT_STREQ(guest::KernelExportName(7), "DbgLoadImageSymbols");
  EXPECT_STREQ(guest::KernelExportName(366), "HalWriteSMCScratchRegister");
  // A data export counts as implemented although it has no function; ordinal 7 has a name but
  // neither.
  EXPECT_EQ(guest::KernelDataAddress(164), 0x80001010u);
  EXPECT_TRUE(guest::IsKernelExportImplemented(164));
  EXPECT_FALSE(guest::IsKernelExportImplemented(7));
  EXPECT_FALSE(guest::IsKernelExportImplemented(400));
  EXPECT_EQ(guest::KernelDataAddress(400), 0u);
  // Thunks lie four bytes apart from 0xFE000000: ordinal 8 gives 0x20, and 399 gives 1596, or
  // 0x63C.
  EXPECT_EQ(guest::KernelThunkAddress(8), 0xFE000020u);
  EXPECT_EQ(guest::KernelThunkAddress(399), 0xFE00063Cu);
  // A second reservation returns the first block and moves nothing.
  EXPECT_EQ(guest::ReserveKernelData(164, "LaunchDataPage", 4096), 0x80001010u);
  EXPECT_EQ(guest::KernelDataAddress(322), 0x80001020u);
}

struct DataCase {
  uint32_t ordinal;
  uint32_t address;
  std::vector<uint8_t> bytes;  // expected content from the block start
  uint32_t zeroBytes;          // then this many zero bytes
};

// Lays the words out in guest byte order, lowest byte first: 3 becomes 03 00 00 00.
std::vector<uint8_t> Le32(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
  }
  return out;
}

// Builds the expected string block: length without the terminator, size with it, a pointer to the
// text at block + 8, then the text and its zero. A 16-character text gives 16, 17 and 25 bytes in
// all. Both sizes are cut to one byte, so the text must stay under 255 characters.
std::vector<uint8_t> CountedString(uint32_t block, const std::string& text) {
  std::vector<uint8_t> out = {uint8_t(text.size()), 0, uint8_t(text.size() + 1), 0};
  auto buffer = Le32({block + 8});
  out.insert(out.end(), buffer.begin(), buffer.end());
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

using KernelData = kestrel_test::GuestSpaceTest;

TEST_F(KernelData, BootValuesAtTheirAddresses) {
  kernel::InitKernelData();
  // For the string blocks the last number is the block size less the bytes already listed. The
  // path has 26 characters, so its string takes 8 + 26 + 1 = 35 bytes and 37 zeros fill the block
  // of 72.
  const DataCase cases[] = {
      {164, 0x80001010, Le32({0}), 0},
      {322, 0x80001020, {0x20, 0, 0, 0, 0xD3, 0xB1, 0, 0}, 0},
      {324, 0x80001030, {1, 0, 0, 0, 0xCE, 0x16, 1, 0}, 0},
      {326, 0x80001040, CountedString(0x80001040, "\\Device\\CdRom0\\default.xbe"), 72 - 35},
      {41, 0x80001090, CountedString(0x80001090, "VANTOR HARD DISK"), 56 - 25},
      {42, 0x800010D0, CountedString(0x800010D0, "0000000000000000"), 40 - 25},
      {40, 0x80001100, Le32({3}), 0},
      {356, 0x80001110, Le32({0}), 0},
      {323, 0x80001120, {}, 16},
      {325, 0x80001130, {}, 16},
      {353, 0x80001140, {}, 16},
      {354, 0x80001150, {}, 256},
      {355, 0x80001250, {}, 284},
      {16, 0x80001370, {}, 32},
      {71, 0x80001390, {}, 32},
      {259, 0x800013B0, {}, 32},
      {357, 0x800013D0, {}, 40},
      {22, 0x80001410, {}, 32},
      {30, 0x80001430, {}, 32},
      {31, 0x80001450, {}, 32},
      {64, 0x80001470, {}, 32},
      {70, 0x80001490, {}, 32},
      {240, 0x800014B0, {}, 32},
      {249, 0x800014D0, {}, 32},
      {88, 0x800014F0, Le32({0}), 0},
      {89, 0x80001500, Le32({1}), 0},
      {157, 0x80001530, Le32({10000}), 0},
      {321, 0x80001540, {}, 16},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(guest::KernelExportName(c.ordinal));
    EXPECT_EQ(guest::KernelDataAddress(c.ordinal), c.address);
    std::vector<uint8_t> got(c.bytes.size() + c.zeroBytes);
    ASSERT_TRUE(kernel::ReadGuest(c.address, got.data(), got.size()));
    std::vector<uint8_t> want = c.bytes;
    // Pads the expected bytes with the zeros the row asks for, so one comparison covers both
    // parts.
    want.resize(got.size(), 0);
    EXPECT_EQ(got, want);
  }
  // These three blocks hold running clocks, so just their addresses are compared.
  EXPECT_EQ(guest::KernelDataAddress(156), 0x80001000u);
  EXPECT_EQ(guest::KernelDataAddress(120), 0x80001510u);
  EXPECT_EQ(guest::KernelDataAddress(154), 0x80001520u);
  // Both words of this list head point back at the head itself, 0x800013F8, which is how an empty
  // list looks.
  EXPECT_EQ(kernel::ReadU32(0x800013D0 + 40), 0x800013D0u + 40);
  EXPECT_EQ(kernel::ReadU32(0x800013D0 + 44), 0x800013D0u + 40);
}

// Reads a KSYSTEM_TIME as the guest does: high1, low, high2, retry on change.
uint64_t ReadSystemTime(uint32_t block) {
  // The low word comes first, followed by two copies of the high word.
  const uint32_t* p = reinterpret_cast<const uint32_t*>(kernel::GuestSpan(block, 12));
  for (;;) {
    // Acquire loads keep the three reads in this order. If the two high copies differ, an update
    // was under way and low may belong to either value, so the loop reads again.
    uint32_t high1 = std::atomic_ref<const uint32_t>(p[1]).load(std::memory_order_acquire);
    uint32_t low = std::atomic_ref<const uint32_t>(p[0]).load(std::memory_order_acquire);
    uint32_t high2 = std::atomic_ref<const uint32_t>(p[2]).load(std::memory_order_acquire);
    if (high1 == high2) return (uint64_t(high1) << 32) | low;
  }
}

TEST_F(KernelData, TickThreadMovesClocksWithoutTornReads) {
  kernel::InitKernelData();
  uint32_t tick0 = kernel::ReadU32(0x80001000);
  // Wait (bounded) until the clocks have moved by 20 ms.
  for (int i = 0; i < 5000 && kernel::ReadU32(0x80001000) - tick0 < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(kernel::ReadU32(0x80001000) - tick0, 20u);
  uint64_t interrupt = ReadSystemTime(0x80001510), system = ReadSystemTime(0x80001520);
  EXPECT_GT(interrupt, 0u);
  EXPECT_GT(system, 116444736000000000ull);  // after 1970
  for (int i = 0; i < 200000; ++i) {
    uint64_t a = ReadSystemTime(0x80001510), s = ReadSystemTime(0x80001520);
    // The interrupt clock may not run backwards at all, while the system clock is allowed to step
    // back by 1 s, or 10000000 units of 100 ns.
    ASSERT_GE(a, interrupt);
    ASSERT_GE(s + 10000000, system);  // wall time may step, but never tears by 2^32
    // A wrong high word would shift the value by 2^32 units, about 429 s, so a bound of half that
    // catches a tear without tripping on normal progress.
    ASSERT_LT(s, system + (uint64_t(1) << 31));
    interrupt = a;
    // Keeps the highest time seen, so repeated small steps backwards cannot lower the reference
    // bit by bit.
    system = std::max(system, s);
  }
}

}  // namespace
