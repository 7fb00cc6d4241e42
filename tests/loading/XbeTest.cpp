/*
 * Feeds app::ParseXbe with images from kit::BuildXbe and checks the fields it reads or the error
 * it reports. An image is used as built, built from a changed spec, or patched with Put32 at a
 * file offset. The image base is 0x10000, so an address within the headers is its file offset plus
 * that base. Damage to the tables or the image range must fail the parse, while some details that
 * cannot be found only leave their field empty or zero.
 */
#include "app/loading/Xbe.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/kit/XbeBuilder.h"

namespace {

using kit::Put32;

// Builds a new image on every call, so a case can damage its bytes without affecting the next.
std::vector<uint8_t> TestTitle() { return kit::BuildXbe(kit::TestTitleSpec()); }

struct ParseCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  bool ok;
  const char* error;
};

// Section header field of the builder's layout.
size_t SectionField(int index, int offset) { return kit::XbeSectionHeadersOffset + size_t(index) * 56 + size_t(offset); }

TEST(XbeParse, AcceptsAndRejectsAsTabled) {
  // Several values are chosen to overflow 32-bit sums. An image size of 0xFFFFF000 on base 0x10000
  // ends at 0x10000F000, which would wrap to 0xF000 and look small. Likewise 0x20000000 library
  // entries of 16 bytes come to 0x200000000, which would wrap to 0.
  const std::vector<ParseCase> cases = {
      {"test title", TestTitle, true, ""},
      {"383 bytes with magic", [] { auto b = TestTitle(); b.resize(383); return b; }, false, "not an XBE"},
      {"bad magic", [] { auto b = TestTitle(); b[0] = 'Y'; return b; }, false, "not an XBE"},
      {"empty", [] { return std::vector<uint8_t>(); }, false, "not an XBE"},
      {"neither key pair", [] { auto b = TestTitle(); Put32(b, 0x128, 0x12345678); return b; }, false,
       "entry point key not recognised"},
      {"section table past the end",
       [] { auto b = TestTitle(); Put32(b, 0x11C, 0x10000000); return b; }, false,
       "section headers lie outside the file"},
      {"section table below base", [] { auto b = TestTitle(); Put32(b, 0x120, 0x100); return b; }, false,
       "section headers lie outside the file"},
      {"section raw data past the end",
       [] { auto b = TestTitle(); Put32(b, SectionField(0, 16), 0xFFFFFFF0); return b; }, false,
       "section raw data lies outside the file"},
      {"library table that wraps",
       [] { auto b = TestTitle(); Put32(b, 0x160, 0x20000000); return b; }, false,
       "library versions lie outside the file"},
      {"image that wraps 4 GB", [] { auto b = TestTitle(); Put32(b, 0x10C, 0xFFFFF000); return b; }, false,
       "image range outside user memory"},
      {"image below user memory", [] { auto b = TestTitle(); Put32(b, 0x104, 0x1000); return b; }, false,
       "image range outside user memory"},
      {"TLS directory past the end",
       [] {
         auto b = TestTitle();
         // Inside .data's raw range by address, but the raw data is moved to the file's end.
         Put32(b, SectionField(1, 12), uint32_t(b.size() - 0x10));
         Put32(b, SectionField(1, 16), 0x10);
         // This address is 8 bytes into .data, whose raw data now starts 0x10 before the end of
         // the file. Only 8 bytes are left for the directory, and its zero-fill field alone lies
         // at offset 0x10.
         Put32(b, 0x12C, 0x12008);
         return b;
       },
       false, "TLS directory lies outside the file"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    app::XbeImage image;
    std::string error;
    std::vector<uint8_t> bytes = c.make();
    // Taken before the move, which leaves the vector empty. The image takes over the bytes even
    // when the parse fails, so a caller cannot use its own vector afterwards.
    const size_t size = bytes.size();
    EXPECT_EQ(app::ParseXbe(image, std::move(bytes), error), c.ok);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(image.bytes.size(), size);
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(XbeParse, ReadsEveryFieldOfTheTestTitle) {
  app::XbeImage x;
  std::string error;
  ASSERT_TRUE(app::ParseXbe(x, TestTitle(), error)) << error;
  EXPECT_EQ(x.baseAddress, 0x10000u);
  EXPECT_EQ(x.sizeOfHeaders, 0x1000u);
  EXPECT_EQ(x.sizeOfImage, 0x29E000u);
  EXPECT_EQ(x.entryPoint, 0x11000u);
  EXPECT_EQ(x.kernelThunkAddress, 0x12000u);
  EXPECT_EQ(x.secondKeyPair, 0);
  EXPECT_EQ(x.stackCommit, 0x8000u);
  EXPECT_EQ(x.titleId, 0x4B530001u);
  EXPECT_EQ(x.certificateAddress, 0x10180u);
  // Asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(x.sections.size(), 3u);
  EXPECT_EQ(x.sections[0].name, ".text");
  EXPECT_EQ(x.sections[1].name, ".data");
  EXPECT_EQ(x.sections[1].rawSize, 0x800u);
  EXPECT_EQ(x.sections[1].virtualSize, 0x2000u);
  EXPECT_EQ(x.sections[2].name, "XTEST");
  EXPECT_EQ(x.sections[2].flags & 2u, 0u);
  // The second raw byte of XTEST is 1 * 7 + 3 = 10, which shows that rawAddress works as an index
  // into the file's bytes.
  EXPECT_EQ(x.bytes[x.sections[2].rawAddress + 1], uint8_t(1 * 7 + 3));
  ASSERT_EQ(x.libraries.size(), 2u);
  EXPECT_EQ(x.libraries[0].name, "XAPILIB1");  // exactly 8 characters, no terminator
  EXPECT_EQ(x.libraries[1].name, "D3D8");
  EXPECT_EQ(x.libraries[0].build, 5849);
  EXPECT_EQ(x.libraries[1].flags, 0x4002);
  // TLS directory found through .data's raw range.
  EXPECT_EQ(x.tlsRawStart, 0x12200u);
  EXPECT_EQ(x.tlsRawEnd, 0x12230u);
  EXPECT_EQ(x.tlsIndexAddress, 0x12180u);
  EXPECT_EQ(x.tlsZeroFill, 0x10u);
}

TEST(XbeParse, KeyPairsAndTlsPlacement) {
  {
    // Debug keys decode both addresses and set the flag.
    kit::XbeSpec spec = kit::TestTitleSpec();
    spec.debugKeys = true;
    app::XbeImage x;
    std::string error;
    ASSERT_TRUE(app::ParseXbe(x, kit::BuildXbe(spec), error));
    EXPECT_EQ(x.secondKeyPair, 1);
    EXPECT_EQ(x.entryPoint, 0x11000u);
    EXPECT_EQ(x.kernelThunkAddress, 0x12000u);
  }
  {
    // An entry valid under the retail pair with a thunk that is not falls back
    // to the debug pair for both (a large image holds both decodings).
    kit::XbeSpec spec = kit::TestTitleSpec();
    // Large enough that the entry point stays inside the image even when decoded with the other
    // key; in a small image the debug pair would be rejected too.
    spec.imageSize = 0x40000000;
    auto b = kit::BuildXbe(spec);
    Put32(b, 0x128, 0x11000 ^ app::XbeEntryKeyRetail);
    Put32(b, 0x158, 0x12000 ^ app::XbeThunkKeyDebug);
    app::XbeImage x;
    std::string error;
    ASSERT_TRUE(app::ParseXbe(x, std::move(b), error)) << error;
    EXPECT_EQ(x.secondKeyPair, 1);
    // The stored entry is 0x11000 combined with the retail key. Decoding it with the debug key
    // therefore gives this other address and not 0x11000, which proves that one pair is used for
    // both values.
    EXPECT_EQ(x.entryPoint, 0x11000u ^ app::XbeEntryKeyRetail ^ app::XbeEntryKeyDebug);
    EXPECT_EQ(x.kernelThunkAddress, 0x12000u);
  }
  {
    // TLS inside the headers.
    kit::XbeSpec spec = kit::TestTitleSpec();
    // 0xF00 past the base and below the header size of 0x1000, so the directory is read from file
    // offset 0xF00, where the next lines patch its first field and its zero fill.
    spec.tlsAddress = 0x10F00;
    auto b = kit::BuildXbe(spec);
    Put32(b, 0xF00, 0xAAAA0000);
    Put32(b, 0xF10, 0x44);
    app::XbeImage x;
    std::string error;
    ASSERT_TRUE(app::ParseXbe(x, std::move(b), error));
    EXPECT_EQ(x.tlsRawStart, 0xAAAA0000u);
    EXPECT_EQ(x.tlsZeroFill, 0x44u);
  }
  {
    // TLS in .data's virtual range beyond its raw size: not found, parse succeeds.
    kit::XbeSpec spec = kit::TestTitleSpec();
    // 0x900 into .data: past its 0x800 raw bytes but within its virtual size of 0x2000, so the
    // file holds nothing to read there.
    spec.tlsAddress = 0x12900;
    app::XbeImage x;
    std::string error;
    ASSERT_TRUE(app::ParseXbe(x, kit::BuildXbe(spec), error));
    EXPECT_EQ(x.tlsRawStart, 0u);
    EXPECT_EQ(x.tlsZeroFill, 0u);
  }
  {
    // A section name outside the headers reads as empty; a title id beyond the file stays 0.
    auto b = TestTitle();
    // 0x4000 past the base, well beyond the 0x1000 bytes of headers.
    Put32(b, SectionField(2, 20), 0x14000);
    // Leaves only the first 4 bytes of the certificate inside the file; the title id lies further
    // in.
    Put32(b, 0x118, 0x10000 + uint32_t(b.size()) - 4);
    app::XbeImage x;
    std::string error;
    ASSERT_TRUE(app::ParseXbe(x, std::move(b), error));
    EXPECT_EQ(x.sections[2].name, "");
    EXPECT_EQ(x.titleId, 0u);
  }
}

// The tests above patch fixed offsets and compare exact values, which relies on the same spec
// giving the same bytes each time.
TEST(XbeParse, BuilderIsDeterministic) { EXPECT_EQ(TestTitle(), TestTitle()); }

}  // namespace
