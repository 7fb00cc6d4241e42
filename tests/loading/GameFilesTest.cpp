/*
 * Checks how an assets folder is searched for the supported default.xbe, loose in the folder or
 * inside a disc image. The discovery cases build a folder in a TempDir, call app::FindGameFilesIn
 * with the digest of kGood, then compare the result, the error text and the log. A successful
 * search can also set the current disc image, which is process-wide, so the layout table clears it
 * before and after each row. Small titles made by Xbe stand for the supported release and for
 * another one.
 */
#include "app/loading/GameFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "kernel/fs/DiscImage.h"
#include "tests/fixtures/LogCapture.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Xdvdfs.h"
#include "tests/kit/KitSha1.h"
#include "tests/kit/XbeBuilder.h"

namespace {

using fixtures::DiscTree;

// Different title ids give complete executables with different digests, which is all the search
// needs to tell the supported release from another.
std::string Xbe(uint32_t titleId) {
  kit::XbeSpec spec = kit::TestTitleSpec();
  spec.titleId = titleId;
  const auto b = kit::BuildXbe(spec);
  return std::string(b.begin(), b.end());
}
const std::string kGood = Xbe(0x4B530001);
const std::string kOther = Xbe(0x4B530002);
// Relies on kGood being defined above: such constants in one source file are initialised in order
// of definition.
const std::string kGoodSha = kit::Sha1Hex(kGood);
const std::string kOtherSha = kit::Sha1Hex(kOther);

// An empty xbe leaves default.xbe out of the image altogether. Otherwise, with withData left at
// its default, the image holds two files, default.xbe and data/hello.txt, which is where "holds 2
// file(s)" in the table comes from. A failed assertion in here returns from Image alone, and the
// calling test goes on.
void Image(const std::string& path, const std::string& xbe, bool withData = true) {
  std::vector<DiscTree> root;
  if (!xbe.empty()) root.push_back(DiscTree::File("default.xbe", xbe));
  if (withData) root.push_back(DiscTree::Folder("data", {DiscTree::File("hello.txt", "hello")}));
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(fixtures::BuildImage(path, root));
}

// One row of the table: make fills the assets folder, and the later fields say what the search
// must then return, log and leave as the current image.
struct Layout {
  const char* name;
  std::function<void(const std::string& assets)> make;
  bool found;
  std::string error;
  std::string image;                 // file name of the image that must be current, "" for none
  std::vector<std::string> lines;    // "<level>|<message>" with {A} for the assets path, in order
  std::vector<std::string> absent;   // substrings that must not appear
};

std::string Expand(std::string s, const std::string& assets) {
  // Replaces one marker per turn, 3 being the length of {A}. The loop ends only as long as the
  // assets path does not itself contain {A}.
  for (size_t at; (at = s.find("{A}")) != std::string::npos;) s.replace(at, 3, assets);
  return s;
}

// The rows together fix the order of preference: a folder with game data, then the first image by
// name that holds the supported executable, then a folder with nothing but default.xbe.
TEST(GameDiscovery, LayoutTable) {
  const std::string G = kGoodSha, O = kOtherSha;
  const std::vector<Layout> layouts = {
      {"no assets folder", [](const std::string&) {}, false,
       "Place your original Xbox game ISO in the assets folder. The folder is: {A}", "", {}, {"Game:"}},
      {"empty assets", [](const std::string& a) { mkdir(a.c_str(), 0755); }, false,
       "Place your original Xbox game ISO in the assets folder. The folder is: {A}", "", {}, {"Game:"}},
      {"complete folder",
       [](const std::string& a) {
         fixtures::WriteHostFile(a + "/default.xbe", kGood);
         fixtures::WriteHostFile(a + "/data/hello.txt", "hi");
       },
       true, "", "", {"4|Game: default.xbe in {A}, sha1 " + G}, {"incomplete"}},
      {"complete folder wins over an image",
       [](const std::string& a) {
         // The upper-case name is matched too and is logged as default.xbe. Because movie.xmv
         // completes the folder, a.iso is not used, and the word "holds" must be absent from the
         // log.
         fixtures::WriteHostFile(a + "/DEFAULT.XBE", kGood);
         fixtures::WriteHostFile(a + "/media/movie.xmv", "m");
         Image(a + "/a.iso", kGood);
       },
       true, "", "", {"4|Game: default.xbe in {A}, sha1 " + G}, {"holds"}},
      {"host files do not complete a folder; the image is used",
       [](const std::string& a) {
         fixtures::WriteHostFile(a + "/default.xbe", kGood);
         // None of these ten counts as game data. They are recognised by folder name, file name or
         // extension, ignoring case, so the log must report 0 files and the search goes on to
         // game.iso.
         for (const char* f : {"hdd/E/save.bin", "userdata/x", "cache/y", "LOGS/z", "a.log", "crash.DMP",
                               "settings.toml", "splash.png", "Splash.bmp", "DEFAULT.XBE.log"})
           fixtures::WriteHostFile(a + "/" + f, "n");
         Image(a + "/game.iso", kGood);
       },
       true, "", "game.iso",
       {"4|Game: default.xbe in {A}, sha1 " + G, "4|game: {A}/game.iso holds 2 file(s)",
        "4|Game: default.xbe in {A}/game.iso, sha1 " + G,
        "4|game: {A} is incomplete: it holds 0 game data file(s) besides default.xbe (disc images and host files "
        "not counted), so disc image {A}/game.iso is being used instead"},
       {"using incomplete"}},
      {"a folder named hdd2 is game data",
       [](const std::string& a) {
         fixtures::WriteHostFile(a + "/default.xbe", kGood);
         // Host folder names match whole, not as prefixes, so hdd2/file counts as data and the
         // image is left alone.
         fixtures::WriteHostFile(a + "/hdd2/file", "d");
         Image(a + "/game.iso", kGood);
       },
       true, "", "", {"4|Game: default.xbe in {A}, sha1 " + G}, {"holds"}},
      {"incomplete folder alone is the fallback",
       [](const std::string& a) { fixtures::WriteHostFile(a + "/default.xbe", kGood); }, true, "", "",
       {"4|game: using incomplete extracted folder {A} anyway: it holds 0 game data file(s) besides default.xbe "
        "(disc images and host files not counted) and no disc image with this default.xbe was found",
        "4|game: the game's data files are missing from {A}, so the title will report a disc error (dirty or "
        "damaged disc)",
        "4|game: fix: put the .iso in assets/ and leave it there"},
       {}},
      {"a.iso before b.iso; b is never opened",
       [](const std::string& a) {
         // b.iso is written first, so picking a.iso cannot be an effect of creation order.
         Image(a + "/b.iso", kGood);
         Image(a + "/a.iso", kGood);
       },
       true, "", "a.iso", {"4|game: {A}/a.iso holds 2 file(s)"}, {"b.iso"}},
      {"upper-case extension is a candidate",
       [](const std::string& a) { Image(a + "/GAME.ISO", kGood); }, true, "", "GAME.ISO",
       {"4|Game: default.xbe in {A}/GAME.ISO, sha1 " + G}, {}},
      {"a folder named x.iso is not",
       [](const std::string& a) { fixtures::WriteHostFile(a + "/x.iso/default.xbe", kGood); }, false,
       "Place your original Xbox game ISO in the assets folder. The folder is: {A}", "", {}, {"Game:"}},
      {"other release first, then the supported one",
       [](const std::string& a) {
         // The other release is noted at level 4 and the search moves on. The level 3
         // "unsupported" line is kept for when nothing supported turns up, as in the next row.
         Image(a + "/a.iso", kOther);
         Image(a + "/b.iso", kGood);
       },
       true, "", "b.iso",
       {"4|Game: default.xbe in {A}/a.iso, sha1 " + O + ", another release",
        "4|Game: default.xbe in {A}/b.iso, sha1 " + G},
       {"unsupported XBE revision"}},
      {"only another release",
       [](const std::string& a) {
         Image(a + "/a.iso", kOther);
         Image(a + "/b.iso", kOther);
       },
       false, "This disc contains an unsupported edition of Kestrelmoor.", "",
       {"3|game: unsupported XBE revision in {A}/a.iso"}, {}},
      {"an image without default.xbe",
       [](const std::string& a) { Image(a + "/a.iso", ""); }, false,
       "No readable Kestrelmoor game disc was found in assets. The folder is: {A}", "", {"3|game: {A}/a.iso has no default.xbe"}, {}},
      {"an unreadable image",
       [](const std::string& a) { fixtures::WriteHostFile(a + "/bad.iso", std::string(100000, 'x')); }, false,
       "No readable Kestrelmoor game disc was found in assets. The folder is: {A}", "", {"3|game: {A}/bad.iso: no Xbox disc image"},
       {}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    fixtures::TempDir dir("discovery");
    const std::string assets = dir / "assets";
    layout.make(assets);
    // The current image outlives a search, so one left by an earlier case would spoil the check
    // for a null image below.
    kernel::SetCurrentDiscImage(nullptr);
    testlog::Capture log;
    app::GameFiles out;
    EXPECT_EQ(app::FindGameFilesIn(assets, kGoodSha, out), layout.found);
    EXPECT_EQ(out.error, Expand(layout.error, assets));
    if (layout.found) {
      // The location is the assets folder even when the executable came from an image inside it.
      EXPECT_EQ(out.location, assets);
      EXPECT_EQ(std::string(out.xbe.begin(), out.xbe.end()), kGood);
    }
    kernel::DiscImage* current = kernel::GetCurrentDiscImage();
    // Covers failed searches as well as those served by the folder itself, complete or not.
    if (layout.image.empty()) {
      EXPECT_EQ(current, nullptr);
    } else {
      ASSERT_NE(current, nullptr);
      EXPECT_EQ(current->Path(), assets + "/" + layout.image);
    }
    std::vector<std::string> lines;
    for (const std::string& l : layout.lines) lines.push_back(Expand(l, assets));
    EXPECT_TRUE(log.InOrder(lines)) << log.Dump();
    for (const std::string& a : layout.absent) EXPECT_FALSE(log.HasSubstring(a)) << a << "\n" << log.Dump();
    kernel::SetCurrentDiscImage(nullptr);
  }
}

TEST(GameDiscovery, XbeSizeLimit) {
  fixtures::TempDir dir("discovery-size");
  const std::string assets = dir / "assets";
  // With a data file present the folder is complete, so default.xbe alone decides the outcome.
  fixtures::WriteHostFile(assets + "/data/file", "d");
  // The limit is inclusive: 268435456 bytes are read and then refused for their contents, while
  // 268435457 are refused for their size.
  for (uint64_t size : {app::kMaxXbeSize, app::kMaxXbeSize + 1}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(fixtures::WriteHostFile(assets + "/default.xbe", ""));
    ASSERT_EQ(truncate((assets + "/default.xbe").c_str(), off_t(size)), 0);  // sparse
    testlog::Capture log;
    app::GameFiles out;
    EXPECT_FALSE(app::FindGameFilesIn(assets, kGoodSha, out));
    const std::string limitLine = "3|game: " + assets + "/default.xbe is " + std::to_string(size) +
                                  " bytes, over the 268435456-byte limit for an XBE; ignoring it";
    if (size == app::kMaxXbeSize) {
      // Read whole, then refused: zeros are no XBE, and no other release either.
      EXPECT_TRUE(log.Has("3|game: " + assets + "/default.xbe is not a complete XBE (not an XBE, 268435456 "
                          "bytes); ignoring it"))
          << log.Dump();
      EXPECT_EQ(out.error, "No readable Kestrelmoor game disc was found in assets. The folder is: " + assets);
    } else {
      EXPECT_TRUE(log.Has(limitLine)) << log.Dump();
      // A "Game:" line carries the digest, so its absence shows that the oversized file never got
      // that far.
      EXPECT_FALSE(log.HasSubstring("Game:"));
    }
  }
}

TEST(GameDiscovery, XbeSizeLimitInsideAnImage) {
  // An image whose directory claims a default.xbe one byte over the limit is
  // refused like a folder's, before anything is read.
  fixtures::TempDir dir("discovery-image-size");
  const std::string assets = dir / "assets";
  std::filesystem::create_directories(assets);
  fixtures::XdvdfsBuilder b;
  // One sector is all the data there is; the oversized length exists only in the directory entry.
  const uint32_t data = b.Allocate(2048);
  fixtures::RawEntry entry;
  entry.sector = data;
  entry.size = uint32_t(app::kMaxXbeSize + 1);
  entry.name = "default.xbe";
  const uint32_t table = b.Allocate(2048);
  b.PutSector(table, fixtures::EncodeRawTable({{0, entry}}, 2048));
  // The descriptor is what leads a reader to the table, so it must name the same sector and the
  // same 2048-byte size.
  b.Descriptor(table, 2048);
  ASSERT_TRUE(b.Save(assets + "/big.iso"));
  testlog::Capture log;
  app::GameFiles out;
  EXPECT_FALSE(app::FindGameFilesIn(assets, kGoodSha, out));
  EXPECT_TRUE(log.Has("3|game: " + assets + "/big.iso/default.xbe is 268435457 bytes, over the 268435456-byte limit "
                      "for an XBE; ignoring it"))
      << log.Dump();
  EXPECT_EQ(out.error, "No readable Kestrelmoor game disc was found in assets. The folder is: " + assets);
}

// A default.xbe that is empty, cut short or unreadable is refused with its
// path and the reason at a level the log keeps; it is neither "another
// release" nor a missing game.
TEST(GameDiscovery, RefusedExecutablesNameTheFileAndTheReason) {
  // Half the file keeps the header but loses section data, so it is still recognised as an XBE and
  // fails on the section bounds instead.
  const std::string truncated = kGood.substr(0, kGood.size() / 2);
  struct Case {
    const char* name;
    std::function<void(const std::string& assets)> make;
    std::string line;  // a level-3 line beginning, {A} for the assets path
  } cases[] = {
      {"empty file in the folder",
       [](const std::string& a) {
         fixtures::WriteHostFile(a + "/default.xbe", "");
         fixtures::WriteHostFile(a + "/data/hello.txt", "hi");
       },
       "3|game: {A}/default.xbe is not a complete XBE (the file is empty, 0 bytes); ignoring it"},
      {"truncated file in the folder",
       [&](const std::string& a) {
         fixtures::WriteHostFile(a + "/default.xbe", truncated);
         fixtures::WriteHostFile(a + "/data/hello.txt", "hi");
       },
       "3|game: {A}/default.xbe is not a complete XBE (section raw data lies outside the file, " +
           std::to_string(truncated.size()) + " bytes); ignoring it"},
      {"a few bytes only", [](const std::string& a) { fixtures::WriteHostFile(a + "/default.xbe", "XBEH"); },
       "3|game: {A}/default.xbe is not a complete XBE (not an XBE, 4 bytes); ignoring it"},
      {"truncated file in an image", [&](const std::string& a) { Image(a + "/game.iso", truncated); },
       "3|game: {A}/game.iso/default.xbe is not a complete XBE (section raw data lies outside the file, " +
           std::to_string(truncated.size()) + " bytes); ignoring it"},
      {"empty file in an image", [](const std::string& a) { Image(a + "/game.iso", std::string()); },
       "3|game: {A}/game.iso has no default.xbe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir("discovery-refused");
    const std::string assets = dir / "assets";
    c.make(assets);
    testlog::Capture log;
    app::GameFiles out;
    EXPECT_FALSE(app::FindGameFilesIn(assets, kGoodSha, out));
    EXPECT_EQ(out.error, "No readable Kestrelmoor game disc was found in assets. The folder is: " + assets);
    EXPECT_TRUE(log.Has(Expand(c.line, assets))) << log.Dump();
    // A damaged file matches no known digest either, but calling it another edition would send the
    // user looking for a different disc.
    EXPECT_FALSE(log.HasSubstring("unsupported")) << log.Dump();
    EXPECT_FALSE(log.HasSubstring("another release")) << log.Dump();
    kernel::SetCurrentDiscImage(nullptr);
  }
}

TEST(GameDiscovery, UnreadableExecutableIsNotAMissingGame) {
  fixtures::TempDir dir("discovery-unreadable");
  const std::string assets = dir / "assets";
  std::filesystem::create_directories(assets);
  const std::string xbe = assets + "/default.xbe";
  if (geteuid() == 0) {
    // Permissions do not stop root; a write-only kernel setting does.
    const char* writeOnly = "/proc/sys/vm/compact_memory";
    // The setting exists only on kernels built with memory compaction; without it, root has no
    // unreadable file to test with.
    if (access(writeOnly, F_OK) != 0) GTEST_SKIP() << "no write-only file to stand in for an unreadable one";
    std::filesystem::create_symlink(writeOnly, xbe);
  } else {
    // The contents are good, so the missing permission is the one thing that can cause the
    // refusal. Deleting the file later needs write permission on its folder, not on the file.
    ASSERT_TRUE(fixtures::WriteHostFile(xbe, kGood));
    ASSERT_EQ(chmod(xbe.c_str(), 0), 0);
  }
  testlog::Capture log;
  app::GameFiles out;
  EXPECT_FALSE(app::FindGameFilesIn(assets, kGoodSha, out));
  EXPECT_EQ(out.error, "No readable Kestrelmoor game disc was found in assets. The folder is: " + assets);
  EXPECT_TRUE(log.Has("3|game: " + xbe + " cannot be read (Permission denied); ignoring it")) << log.Dump();
}

TEST(GameDiscovery, NameHelpers) {
  // These names get a leading path, so the match must be on the last component, and HDD shows that
  // case is ignored.
  for (const char* n : {"hdd", "HDD", "logs", "userdata", "shadercache", "shader_cache", "crashdumps", "settings",
                        "crashes", "cache", "log"})
    EXPECT_TRUE(app::IsHostFolderName(std::string("/a/") + n)) << n;
  for (const char* n : {"hdd2", "data", "logs.txt", "caches"}) EXPECT_FALSE(app::IsHostFolderName(n)) << n;
  EXPECT_TRUE(app::EqualsIgnoreCase("DeFault.XBE", "default.xbe", 11));
  // Differs only in the eleventh character, so the whole given length must be compared.
  EXPECT_FALSE(app::EqualsIgnoreCase("default.xbf", "default.xbe", 11));
  EXPECT_EQ(app::CountImageFiles(nullptr), 0u);
  kernel::DiscNode root;
  root.isDirectory = true;
  root.children.resize(2);
  root.children[1].isDirectory = true;
  root.children[1].children.resize(3);
  // One file in the root plus three in its subfolder; the subfolder itself is not counted.
  EXPECT_EQ(app::CountImageFiles(&root), 4u);
}

}  // namespace
