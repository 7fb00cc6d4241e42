/*
 * Checks how guest path names become host paths or disc nodes. The first tests cover plain string
 * conversion; the Translation fixture then mounts a fresh game folder and hard-disk folder for
 * each test and resolves names through links, partitions, case-blind lookup and host symbolic
 * links. A refused name shows up as an empty host path, and a missing last component is still a
 * valid result. Links and the current disc image are kernel state shared by the tests, so the
 * fixture resets what they change.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "kernel/fs/DeviceMap.h"
#include "platform/HostFiles.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Xdvdfs.h"

namespace {

using fixtures::HostExists;
using fixtures::ReadHostFile;
using fixtures::WriteHostFile;

TEST(PathTranslation, NormalizeGuestPath) {
  // Both slashes count as separators, runs collapse to one backslash, and a trailing one is
  // dropped unless it is the whole path: a//b/ becomes a\b, while two backslashes become one, not
  // an empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"a//b/", "a\\b"}, {"\\\\", "\\"}, {"", ""}, {"\\", "\\"}, {"D:/x\\\\y\\\\", "D:\\x\\y"}, {"a", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kernel::NormalizeGuestPath(in), out) << in;
}

TEST(PathTranslation, Latin1AndUtf8) {
  EXPECT_EQ(kernel::Latin1ToUtf8("caf\xE9"), "caf\xC3\xA9");
  EXPECT_EQ(kernel::Utf8ToLatin1("caf\xC3\xA9"), "caf\xE9");
  // A code point above U+00FF has no Latin-1 byte and becomes a single question mark, not one for
  // each of its three UTF-8 bytes.
  EXPECT_EQ(kernel::Utf8ToLatin1("\xE2\x82\xAC!"), "?!");   // U+20AC
  // The literal is split because the letter a would otherwise be read as a further hex digit of
  // the escape.
  EXPECT_EQ(kernel::Utf8ToLatin1("\xFF" "a"), "?a");        // malformed byte
}

class Translation : public ::testing::Test {
 protected:
  void SetUp() override {
    kernel::SetCurrentDiscImage(nullptr);
    ASSERT_TRUE(fixtures::BuildFolder(game(), fixtures::SampleGame()));
    kernel::MountDrives(game(), hdd());
  }
  void TearDown() override {
    // The link table outlives the fixture, so the links that tests here add are removed by name;
    // one left behind would change how names resolve in a later test.
    for (const char* link : {"\\??\\T:", "\\??\\L1:", "\\??\\L2:"}) kernel::RemoveSymbolicLink(link);
    kernel::SetCurrentDiscImage(nullptr);
  }
  std::string game() const { return dir_ / "game"; }
  std::string hdd() const { return dir_ / "hdd"; }
  std::string E() const { return hdd() + "/E"; }

  fixtures::TempDir dir_{"paths"};
};

TEST_F(Translation, MountCreatesPartitionFoldersAndTheDiscLink) {
  for (const char* letter : {"E", "C", "X", "Y", "Z"}) EXPECT_TRUE(std::filesystem::is_directory(hdd() + "/" + letter));
  EXPECT_EQ(kernel::QuerySymbolicLink("\\??\\d:"), "\\Device\\CdRom0");
}

TEST_F(Translation, NamesReachTheirHostPaths) {
  ASSERT_TRUE(kernel::AddSymbolicLink("\\??\\T:", "\\Device\\Harddisk0\\Partition1\\TDATA\\GAME"));
  ASSERT_TRUE(WriteHostFile(E() + "/TDATA/GAME/save/one.dat", "x"));
  // The NUL is appended as a char because a C string literal would end there. Such a name must be
  // refused whole, not cut short at \a.
  std::string two = std::string("\\Device\\Harddisk0\\Partition1\\a") + '\0' + "b";
  // A link or device name must end at a separator: T:ABC does not use the T: link, and Partition10
  // is not Partition1 followed by a 0. E: and C: have folders on the hard disk but no link, so
  // they resolve to nothing. A climb above a partition stops at its top, so \..\..\x gives x in
  // the partition folder.
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\default.xbe", game() + "/default.xbe"},
      {"d:/Media/intro.XMV", game() + "/media/Intro.xmv"},
      {"\\Device\\CdRom0", game()},
      {"T:\\save\\one.dat", E() + "/TDATA/GAME/save/one.dat"},
      {"t:\\SAVE\\new.dat", E() + "/TDATA/GAME/save/new.dat"},  // missing last component kept as given
      {"\\??\\T:ABC", ""},
      {"\\Device\\Harddisk0\\Partition10\\x", ""},
      {"\\Device\\Harddisk0\\Partition1\\a:b", ""},
      {"\\??\\E:\\x", ""},
      {"\\Device\\Harddisk0\\Partition1\\..\\..\\x", E() + "/x"},
      {"\\Device\\Harddisk0\\Partition1\\a\\.\\..\\..\\b", E() + "/b"},
      {"\\Device\\Harddisk0\\Partition5", hdd() + "/Z"},
      {"\\DEVICE\\harddisk0\\partition2\\c", hdd() + "/C/c"},
      {"C:\\x", ""},
      {"/etc/passwd", ""},
      {"\\etc\\passwd", ""},
      {two, ""},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    kernel::PathResolution r = kernel::ResolveGuestPathFrom(name, "");
    EXPECT_FALSE(r.onDisc);
    EXPECT_EQ(r.hostPath, expected);
  }
}

// Names far deeper than any title's still translate step by step: every level
// of a deep mis-cased tree is matched, and long runs of ".." collapse without
// leaving the partition.
TEST_F(Translation, DeepNamesResolveLikeShortOnes) {
  // The host tree is spelled Dir and the guest name DIR, so all 300 levels need a case-blind
  // match; an exact lookup would find none of them.
  std::string host = E(), guest = "\\Device\\Harddisk0\\Partition1";
  for (int i = 0; i < 300; ++i) {
    host += "/Dir";
    guest += "\\DIR";
  }
  std::filesystem::create_directories(host);
  ASSERT_TRUE(WriteHostFile(host + "/Leaf.txt", "x"));
  EXPECT_EQ(kernel::ResolveGuestPathFrom(guest + "\\LEAF.TXT", "").hostPath, host + "/Leaf.txt");
  // Two steps up and one down from level 300 end at level 299, which is the host path less the
  // four bytes of one /Dir. No leaf.txt exists there, so the guest's spelling is kept.
  EXPECT_EQ(kernel::ResolveGuestPathFrom(guest + "\\..\\..\\DIR\\leaf.txt", "").hostPath,
            host.substr(0, host.size() - 4) + "/leaf.txt");

  // Each round enters two folders and leaves both, so 300 rounds end where they began, although
  // neither folder exists on the host.
  std::string climbing = "\\Device\\Harddisk0\\Partition1";
  for (int i = 0; i < 300; ++i) climbing += "\\a\\b\\..\\..";
  EXPECT_EQ(kernel::ResolveGuestPathFrom(climbing + "\\x", "").hostPath, E() + "/x");
  // The first step up cancels a; the other 999 have nothing left to remove and must stay at the
  // partition's top.
  std::string above = "\\Device\\Harddisk0\\Partition1\\a";
  for (int i = 0; i < 1000; ++i) above += "\\..";
  EXPECT_EQ(kernel::ResolveGuestPathFrom(above + "\\y", "").hostPath, E() + "/y");
}

// A link met halfway down a walk on a partition is resolved from the
// partition's folder, so a relative target that climbs but stays inside
// works, while the walk goes on one folder at a time.
TEST_F(Translation, LinksMidwayResolveFromThePartitionFolder) {
  ASSERT_TRUE(WriteHostFile(E() + "/real/Deep/file.txt", "x"));
  std::filesystem::create_directories(E() + "/a/b");
  // The target is relative to the link's own folder, a/b, so its two steps up land exactly on the
  // partition folder, and the link leads to real inside it.
  ASSERT_EQ(symlink("../../real", (E() + "/a/b/up").c_str()), 0);
  kernel::PathResolution r =
      kernel::ResolveGuestPathFrom("\\Device\\Harddisk0\\Partition1\\A\\B\\UP\\deep\\FILE.TXT", "");
  // The host path keeps the link's name, up, and does not replace it with the target; the folders
  // after it still get their on-disk spelling.
  EXPECT_EQ(r.hostPath, E() + "/a/b/up/Deep/file.txt");
  EXPECT_TRUE(r.strict);
}

TEST_F(Translation, NamesLongerThanTheHostAcceptsAreRefused) {
  const size_t limit = platform::MaxPathBytes();
  const std::string p1 = "\\Device\\Harddisk0\\Partition1\\";
  // A hard-disk folder deeper than the guest's device name, so a guest name
  // within the limit can lead to a host path beyond it.
  const std::string deepHdd = hdd() + "/" + std::string(100, 'h');
  // Mounting again replaces the fixture's hard-disk folder, so partition 1 now lies under the
  // longer path for the rest of this test.
  kernel::MountDrives(game(), deepHdd);
  const std::string deepE = deepHdd + "/E";
  // The host path is deepE, a slash and the b's, which makes limit + 1 bytes; the case that drops
  // one b lands exactly on the limit and must pass.
  const std::string hostOver = p1 + std::string(limit - deepE.size(), 'b');
  ASSERT_LE(hostOver.size(), limit);
  std::string manyComponents = p1;
  // Each component adds two bytes, so the name passes 32000 bytes. The last case below takes 1000
  // of them, which is 500 components, to show that length decides and not the count.
  for (int i = 0; i < 16000; ++i) manyComponents += "a\\";
  // The root counts towards the limit as well: a root of exactly limit bytes with x joined to it
  // needs two bytes more, one for the separator.
  struct Case {
    const char* what;
    std::string name;
    std::string root;
    bool tooLong;
  } cases[] = {
      {"one byte over the limit", p1 + std::string(limit + 1 - p1.size(), 'a'), "", true},
      {"16000 components", manyComponents, "", true},
      {"short name under a long root", "x", p1 + std::string(limit - p1.size(), 'r'), true},
      // Within the guest limit, but the host folder in front makes it longer.
      {"host path over the limit", hostOver, "", true},
      {"host path at the limit", hostOver.substr(0, hostOver.size() - 1), "", false},
      // Each Latin-1 byte above 127 widens to two UTF-8 bytes on the host.
      {"widened over the limit", p1 + std::string(limit / 2 + 64, '\xE9'), "", true},
      {"an ordinary name", p1 + "save\\one.dat", "", false},
      {"many short components within the limit", p1 + manyComponents.substr(p1.size(), 1000) + "x", "", false},
  };
  // The flag and an empty host path must go together here, so a caller can tell a name that is too
  // long from one refused for another reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::PathResolution r = kernel::ResolveGuestPathFrom(c.name, c.root);
    EXPECT_EQ(r.nameTooLong, c.tooLong);
    EXPECT_EQ(r.hostPath.empty(), c.tooLong);
    EXPECT_FALSE(r.onDisc);
  }
}

TEST_F(Translation, RelativeNamesJoinTheRootsGuestPath) {
  // The root is given as a guest path, not a host path, so the joined name goes through the D:
  // link like an absolute one.
  kernel::PathResolution r = kernel::ResolveGuestPathFrom("hello.txt", "\\??\\D:\\data");
  EXPECT_EQ(r.hostPath, game() + "/data/hello.txt");
  // The result keeps the guest spelling of the root. Cutting hello.txt off gives the data folder
  // as a new root, from which ..\media climbs one level to its sibling.
  EXPECT_EQ(r.guestPath, "\\??\\D:\\data\\hello.txt");
  // The joined path is itself a valid root for a further nested open.
  EXPECT_EQ(kernel::ResolveGuestPathFrom("..\\media", r.guestPath.substr(0, r.guestPath.rfind('\\'))).hostPath,
            game() + "/media");
}

TEST_F(Translation, LinkLoopStopsAfterEightPasses) {
  // Neither link ever leads to a device, so resolution has to give up and return no path instead
  // of following the pair for ever.
  ASSERT_TRUE(kernel::AddSymbolicLink("\\??\\L1:", "\\??\\L2:"));
  ASSERT_TRUE(kernel::AddSymbolicLink("\\??\\L2:", "\\??\\L1:"));
  EXPECT_EQ(kernel::ResolveGuestPathFrom("L1:\\x", "").hostPath, "");
}

TEST_F(Translation, EmptyLinkNamesAreRefused) {
  // Each of these names is empty or made of separators only. If one were accepted, a name such as
  // \x could match it and reach partition 1, which the last check rules out.
  EXPECT_FALSE(kernel::AddSymbolicLink("", "\\Device\\Harddisk0\\Partition1"));
  EXPECT_FALSE(kernel::AddSymbolicLink("\\", "\\Device\\Harddisk0\\Partition1"));
  EXPECT_FALSE(kernel::AddSymbolicLink("//", "\\Device\\Harddisk0\\Partition1"));
  EXPECT_EQ(kernel::ResolveGuestPathFrom("\\x", "").hostPath, "");
}

TEST_F(Translation, CaseBlindLookupIsDeterministic) {
  // With three spellings on the host, an exact match wins; otherwise the first in byte order is
  // taken. sAvE matches none exactly and gets SAVE, since capitals sort before small letters.
  for (const char* name : {"save", "SAVE", "Save"}) ASSERT_TRUE(WriteHostFile(E() + "/" + name, name));
  EXPECT_EQ(kernel::ResolveGuestPathFrom("\\Device\\Harddisk0\\Partition1\\sAvE", "").hostPath, E() + "/SAVE");
  EXPECT_EQ(kernel::ResolveGuestPathFrom("\\Device\\Harddisk0\\Partition1\\Save", "").hostPath, E() + "/Save");
  // Latin-1 names match their UTF-8 host names.
  ASSERT_TRUE(WriteHostFile(E() + "/caf\xC3\xA9.txt", "x"));
  EXPECT_EQ(kernel::ResolveGuestPathFrom("\\Device\\Harddisk0\\Partition1\\CAF\xE9.TXT", "").hostPath,
            E() + "/caf\xC3\xA9.txt");
}

// Folder indexes are reused only while the folder is unchanged; a folder is
// indexed for reuse once its last change is over a second old, so this test
// waits that long once.
TEST_F(Translation, CaseBlindIndexFollowsFolderChanges) {
  const std::string folder = E() + "/cache";
  const std::string guest = "\\Device\\Harddisk0\\Partition1\\cache\\alpha.TXT";
  ASSERT_TRUE(WriteHostFile(folder + "/Alpha.txt", "a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(kernel::ResolveGuestPathFrom(guest, "").hostPath, folder + "/Alpha.txt");  // indexed
  EXPECT_EQ(kernel::ResolveGuestPathFrom(guest, "").hostPath, folder + "/Alpha.txt");  // from the index
  // The index built above knows only Alpha.txt. The new file changes the folder, so the index must
  // be dropped for the earlier-sorting ALPHA.txt to be found.
  ASSERT_TRUE(WriteHostFile(folder + "/ALPHA.txt", "b"));  // sorts before Alpha.txt
  EXPECT_EQ(kernel::ResolveGuestPathFrom(guest, "").hostPath, folder + "/ALPHA.txt");
  // A folder time far in the past makes the folder look long unchanged, so it can be indexed
  // again; the removal and rename below must then invalidate that index too.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};  // a last-write time set back
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old, 0), 0);
  EXPECT_EQ(kernel::ResolveGuestPathFrom(guest, "").hostPath, folder + "/ALPHA.txt");
  ASSERT_EQ(::unlink((folder + "/ALPHA.txt").c_str()), 0);
  // With both spellings gone the lookup falls back to the guest's own alpha.TXT, while the renamed
  // file is found under its new name.
  ASSERT_EQ(::rename((folder + "/Alpha.txt").c_str(), (folder + "/beta.txt").c_str()), 0);
  EXPECT_EQ(kernel::ResolveGuestPathFrom(guest, "").hostPath, folder + "/alpha.TXT");
  EXPECT_EQ(kernel::ResolveGuestPathFrom("\\Device\\Harddisk0\\Partition1\\CACHE\\BETA.txt", "").hostPath,
            folder + "/beta.txt");
}

TEST_F(Translation, DiscImageServesCdRom0WhenCurrent) {
  ASSERT_TRUE(fixtures::BuildImage(dir_ / "game.iso", fixtures::SampleGame()));
  auto image = std::make_unique<kernel::DiscImage>();
  std::string error;
  ASSERT_TRUE(image->Open(dir_ / "game.iso", error));
  kernel::SetCurrentDiscImage(std::move(image));
  kernel::PathResolution r = kernel::ResolveGuestPathFrom("d:/Media/Intro.xmv", "");
  EXPECT_TRUE(r.onDisc);
  ASSERT_NE(r.discNode, nullptr);
  EXPECT_EQ(r.discNode->name, "Intro.xmv");
  EXPECT_EQ(r.hostPath, "");
  // A name missing from the image is still reported as on the disc, with a null node, which tells
  // it apart from a name that never led there.
  r = kernel::ResolveGuestPathFrom("D:\\absent", "");
  EXPECT_TRUE(r.onDisc);
  EXPECT_EQ(r.discNode, nullptr);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(kernel::ReadGuestFile("D:\\data\\HELLO.txt", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Hello from the disc.\n");
  // A folder cannot be read as a file, and the failed call must also clear the bytes left from the
  // read before it.
  EXPECT_FALSE(kernel::ReadGuestFile("D:\\data", bytes));
  EXPECT_TRUE(bytes.empty());
}

TEST_F(Translation, ReadGuestFileFromTheHost) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(kernel::ReadGuestFile("d:\\DATA\\hello.txt", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "Hello from the disc.\n");
  EXPECT_FALSE(kernel::ReadGuestFile("d:\\data\\absent.txt", bytes));
  EXPECT_FALSE(kernel::ReadGuestFile("d:\\data", bytes));
}

// Symbolic links planted in a partition folder: those that stay inside work,
// those that leave it read as absent and nothing outside changes.
TEST_F(Translation, PartitionSymlinksCannotLeaveThePartition) {
  fixtures::TempDir outside("outside");
  ASSERT_TRUE(WriteHostFile(outside / "secret.txt", "outside"));
  // One link leads to a folder outside and one straight to a file outside, so the escape is tried
  // both midway through a path and at its last component.
  ASSERT_EQ(::symlink(outside.Path().c_str(), (E() + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (E() + "/secret.txt").c_str()), 0);
  ASSERT_TRUE(WriteHostFile(E() + "/real/inside.txt", "inside"));
  ASSERT_EQ(::symlink("real", (E() + "/alias").c_str()), 0);

  std::vector<uint8_t> bytes;
  EXPECT_FALSE(kernel::ReadGuestFile("\\Device\\Harddisk0\\Partition1\\out\\secret.txt", bytes));
  EXPECT_FALSE(kernel::ReadGuestFile("\\Device\\Harddisk0\\Partition1\\secret.txt", bytes));
  EXPECT_TRUE(kernel::ReadGuestFile("\\Device\\Harddisk0\\Partition1\\ALIAS\\inside.txt", bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "inside");

  // Resolving a name does not open it, so the strict flag has to be handed on to the calls that
  // do; they enforce the boundary starting from the root descriptor.
  kernel::PathResolution r = kernel::ResolveGuestPathFrom("\\Device\\Harddisk0\\Partition1\\out\\new.txt", "");
  ASSERT_TRUE(r.strict);
  int root = kernel::OpenResolutionRoot(r);
  ASSERT_GE(root, 0);
  // Create, remove and make-folder are each tried through the link. The checks after them look at
  // the outside folder itself, since a call could fail and still have changed something.
  EXPECT_LT(platform::OpenBeneath(root, r.relative, O_RDWR | O_CREAT, 0644, r.strict), 0);
  EXPECT_FALSE(platform::RemoveBeneath(root, "out/secret.txt", true));
  EXPECT_FALSE(platform::MakeFoldersBeneath(root, "out/made", true));
  ::close(root);
  EXPECT_FALSE(HostExists(outside / "new.txt"));
  EXPECT_FALSE(HostExists(outside / "made"));
  EXPECT_EQ(ReadHostFile(outside / "secret.txt"), "outside");
}

}  // namespace
