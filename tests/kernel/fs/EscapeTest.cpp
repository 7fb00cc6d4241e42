/*
 * Feeds the kernel's file exports names that climb, switch drives, hold a NUL or pass through host
 * symlinks, then inspects the host folders to see where the effects landed. SetUp plants two links
 * that leave the partition and one that stays inside, so refused and permitted links are tried on
 * the same kind of tree. Requests are made in guest terms through Create, Open and Call, while
 * results are checked on the host under E(), the folder behind Partition1. The last test turns to
 * the partition roots themselves, which must survive delete and rename requests.
 */
#include <unistd.h>

#include <filesystem>

#include "tests/kernel/fs/FsHarness.h"

namespace kestrel_test {
namespace {

using fixtures::HostExists;
using fixtures::ReadHostFile;
using fixtures::WriteHostFile;

constexpr const char* kP1 = "\\Device\\Harddisk0\\Partition1\\";

// Names that try to leave a partition folder. Every row runs through the
// exports; afterwards nothing outside the partition may have changed.
class Escape : public FsHarness {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so a test cannot pass merely
  // because its link was never planted.
  void SetUp() override {
    FsHarness::SetUp();
    ASSERT_TRUE(WriteHostFile(outside_ / "secret.txt", "outside"));
    ASSERT_EQ(::symlink(outside_.Path().c_str(), (E() + "/out").c_str()), 0);
    // Together with out above, this covers a link in the middle of a path (to a folder) and a link
    // as the last component (to a file).
    ASSERT_EQ(::symlink((outside_ / "secret.txt").c_str(), (E() + "/secret.txt").c_str()), 0);
    ASSERT_TRUE(WriteHostFile(E() + "/real/inside.txt", "inside"));
    // The target is relative, so the host resolves it from the folder holding the link and alias
    // leads to E()/real.
    ASSERT_EQ(::symlink("real", (E() + "/alias").c_str()), 0);
  }
  // Runs after tests that never created L1: and L2: as well, so the results of the removals are
  // not looked at.
  void TearDown() override {
    kernel::RemoveSymbolicLink("\\??\\L1:");
    kernel::RemoveSymbolicLink("\\??\\L2:");
    FsHarness::TearDown();
  }
  // Comparing the whole listing catches a new file as well as a missing one, and the content check
  // catches a write through a link. The last two checks look for escape.txt in host folders where
  // a climb could land.
  void ExpectOutsideUnchanged() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(outside_.Path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(ReadHostFile(outside_ / "secret.txt"), "outside");
    EXPECT_FALSE(HostExists(Hdd() + "/escape.txt"));
    EXPECT_FALSE(HostExists(dir_ / "escape.txt"));
  }
  fixtures::TempDir outside_{"outside"};
};

TEST_F(Escape, NamesNeverLeaveThePartition) {
  // L1: leads to L2: and L2: back to L1:, so a resolver that followed links without a limit would
  // never finish the last row.
  ASSERT_EQ(Call(ord::IoCreateSymbolicLink, {Ansi("\\??\\L1:"), Ansi("\\??\\L2:")}), 0u);
  ASSERT_EQ(Call(ord::IoCreateSymbolicLink, {Ansi("\\??\\L2:"), Ansi("\\??\\L1:")}), 0u);
  // The NUL is appended as a char because a literal "a\0b" would end at the NUL when converted to
  // std::string.
  std::string nul = std::string(kP1) + "a" + '\0' + "b";
  // Dispositions are the NT ones: 0 supersede, 1 open, 2 create, 3 open or create, 5 overwrite or
  // create; option 1 asks for a folder. The status depends on the request and not just on the
  // link: through out, opening a file gives 0xC0000034, creating one 0xC000003A and making a
  // folder 0xC0000022.
  struct Row {
    std::string name;
    uint32_t disposition;
    uint32_t options;
    uint32_t status;
  } rows[] = {
      // dot-dot climbs stop at the partition folder: the file lands inside it.
      {std::string(kP1) + "..\\..\\escape.txt", 2, 0, 0},
      {std::string(kP1) + "real\\..\\..\\..\\..\\escape2.txt", 2, 0, 0},
      // absolute and drive-letter tricks reach no device.
      {"/etc/passwd", 1, 0, 0xC000003A},
      {"\\..\\..\\etc\\passwd", 1, 0, 0xC000003A},
      {"C:\\..\\..\\escape.txt", 2, 0, 0xC000003A},
      {"E:escape.txt", 2, 0, 0xC000003A},
      {std::string(kP1) + "C:\\escape.txt", 2, 0, 0xC000003A},
      {"\\??\\D:\\..\\..\\hdd\\escape.txt", 2, 0, 0xC0000022},  // stays on the read-only disc
      // a NUL inside a component is not found.
      {nul, 2, 0, 0xC000003A},
      {nul, 1, 0, 0xC000003A},
      // symlinks leaving the partition read as absent.
      {std::string(kP1) + "out\\secret.txt", 1, 0, 0xC0000034},
      {std::string(kP1) + "out\\new.txt", 3, 0, 0xC000003A},
      {std::string(kP1) + "OUT\\new.txt", 5, 0, 0xC000003A},
      {std::string(kP1) + "out\\made", 3, 1, 0xC0000022},
      {std::string(kP1) + "out", 1, 1, 0xC0000034},
      {std::string(kP1) + "secret.txt", 1, 0, 0xC0000034},
      {std::string(kP1) + "secret.txt", 5, 0, 0xC0000022},  // overwrite through the link: refused
      {std::string(kP1) + "secret.txt", 0, 0, 0xC0000022},
      // a link loop reaches nothing.
      {"L1:\\escape.txt", 3, 0, 0xC000003A},
  };
  // The rows share one tree and run in order, and the outside is checked after each, so the trace
  // names the row that did the damage.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " disposition " + std::to_string(row.disposition));
    Opened o = Create(row.name, row.disposition, row.options);
    EXPECT_EQ(o.status, row.status);
    if (o.status == 0) Close(o.handle);
    ExpectOutsideUnchanged();
  }
  // In the second climb real is entered, the first dot-dot leaves it again, and the other three
  // are absorbed at the root, so escape2.txt lands directly in E().
  EXPECT_TRUE(HostExists(E() + "/escape.txt"));
  EXPECT_TRUE(HostExists(E() + "/escape2.txt"));

  // Other operations through the outside link.
  EXPECT_EQ(Open(std::string(kP1) + "out\\secret.txt").status, 0xC0000034u);
  EXPECT_EQ(Call(ord::NtDeleteFile, {Attributes(std::string(kP1) + "out\\secret.txt")}), 0xC0000034u);
  uint32_t buffer = Alloc(64);
  EXPECT_EQ(Call(ord::NtQueryFullAttributesFile, {Attributes(std::string(kP1) + "out\\secret.txt"), buffer}),
            0xC0000034u);
  EXPECT_EQ(Call(ord::ObOpenObjectByName, {Attributes(std::string(kP1) + "secret.txt"), 0, 0, Alloc(4)}),
            0xC0000034u);
  // The source is an ordinary file inside the partition, which leaves the target name as the
  // reason for the rename to fail.
  Opened mine = Create(std::string(kP1) + "mine.txt", 2);
  uint32_t info = Alloc(16), name = Ansi(std::string(kP1) + "out\\moved.txt");
  // The 16-byte rename record holds the replace flag at 0, a root handle at 4 (none here) and the
  // 8-byte string descriptor at 8. The descriptor is copied by value, while the characters stay
  // where Ansi put them.
  kernel::WriteU32(info, 1);
  kernel::WriteU32(info + 4, 0);
  kernel::WriteGuest(info + 8, kernel::GuestSpan(name, 8), 8);
  // Any failure status will do here; what counts is that mine.txt stays and nothing appears
  // outside.
  EXPECT_NE(Call(ord::NtSetInformationFile, {mine.handle, Alloc(8), info, 16, 10}), 0u);
  Close(mine.handle);
  EXPECT_TRUE(HostExists(E() + "/mine.txt"));
  ExpectOutsideUnchanged();
}

TEST_F(Escape, ListingsHideLinksThatLeaveThePartition) {
  Opened root = Open(kP1);
  ASSERT_EQ(root.status, 0u);
  std::vector<std::string> names;
  uint32_t iosb = Alloc(8), buffer = Alloc(512);
  // Only the first entry in the buffer is read, so this relies on one entry per call. The name
  // length is at offset 60 and the name at 64; a non-zero status ends the loop.
  while (Call(ord::NtQueryDirectoryFile, {root.handle, 0, 0, 0, iosb, buffer, 512, 1, 0, 0}) == 0) {
    names.push_back(GuestBytes(buffer + 64, U32At(buffer + 60)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "real"}));
  Close(root.handle);
}

TEST_F(Escape, LinksInsideThePartitionStillWork) {
  Opened o = Open(std::string(kP1) + "ALIAS\\inside.txt");
  ASSERT_EQ(o.status, 0u);
  EXPECT_EQ(Read(o.handle, 16), "inside");
  Close(o.handle);
  o = Create(std::string(kP1) + "alias\\new.txt", 2);
  ASSERT_EQ(o.status, 0u);
  Close(o.handle);
  EXPECT_TRUE(HostExists(E() + "/real/new.txt"));
}

TEST_F(Escape, NestedRelativeOpensKeepTheirFullGuestPath) {
  ASSERT_TRUE(WriteHostFile(E() + "/nest/inner/file.txt", "nested"));
  Opened outer = Open(std::string(kP1) + "nest");
  ASSERT_EQ(outer.status, 0u);
  Opened inner = Open("INNER", 0, outer.handle);
  ASSERT_EQ(inner.status, 0u);
  Opened file = Open("file.txt", 0, inner.handle);
  ASSERT_EQ(file.status, 0u);
  EXPECT_EQ(Read(file.handle, 16), "nested");
  // The handle stands two folders deep, so two dot-dots reach the partition root and two more are
  // absorbed there. Resolving against the last component alone would lose that depth.
  Opened created = Create("..\\..\\..\\..\\top.txt", 2, 0, inner.handle);
  ASSERT_EQ(created.status, 0u);
  EXPECT_TRUE(HostExists(E() + "/top.txt"));
  // A root handle that is not a file is ignored.
  uint32_t event = kernel::InsertHandle(kernel::MakeEvent(true, false));
  EXPECT_EQ(Open(std::string(kP1) + "nest\\inner\\file.txt", 0, event).status, 0u);
  for (uint32_t h : {outer.handle, inner.handle, file.handle, created.handle}) Close(h);
  ExpectOutsideUnchanged();
}

TEST_F(Escape, DeviceRootsCannotBeDeletedOrRenamed) {
  // Three spellings of the same root: bare, with a trailing separator, and through a subfolder
  // that dot-dot folds back.
  for (const char* root : {"\\Device\\Harddisk0\\Partition1", "\\Device\\Harddisk0\\Partition1\\",
                           "\\Device\\Harddisk0\\Partition1\\real\\.."}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(Call(ord::NtDeleteFile, {Attributes(root)}), 0xC0000022u);
  }
  std::filesystem::remove_all(E() + "/real");
  std::filesystem::remove(E() + "/alias");
  // Removing a symlink deletes the link and not its target, so the outside folder is untouched.
  std::filesystem::remove(E() + "/out");
  std::filesystem::remove(E() + "/secret.txt");  // E is now empty, so a plain rmdir would succeed
  EXPECT_EQ(Call(ord::NtDeleteFile, {Attributes("\\Device\\Harddisk0\\Partition1")}), 0xC0000022u);
  Opened root = Open("\\Device\\Harddisk0\\Partition1");
  ASSERT_EQ(root.status, 0u);
  uint32_t flag = Alloc(4), iosb = Alloc(8);
  kernel::WriteU8(flag, 1);
  EXPECT_EQ(Call(ord::NtSetInformationFile, {root.handle, iosb, flag, 1, 13}), 0xC0000022u);
  uint32_t info = Alloc(16), name = Ansi("\\Device\\Harddisk0\\Partition2\\stolen");
  kernel::WriteU32(info, 1);
  kernel::WriteU32(info + 4, 0);
  kernel::WriteGuest(info + 8, kernel::GuestSpan(name, 8), 8);
  EXPECT_EQ(Call(ord::NtSetInformationFile, {root.handle, iosb, info, 16, 10}), 0xC0000022u);
  // Nor can a file be renamed onto a device folder.
  Opened file = Create("\\Device\\Harddisk0\\Partition2\\f", 2);
  name = Ansi("\\Device\\Harddisk0\\Partition1");
  // Only the name in the record changes. The replace flag is still 1, so the refusal must hold
  // even when replacing is allowed.
  kernel::WriteGuest(info + 8, kernel::GuestSpan(name, 8), 8);
  EXPECT_EQ(Call(ord::NtSetInformationFile, {file.handle, iosb, info, 16, 10}), 0xC0000022u);
  Close(file.handle);
  Close(root.handle);
  // Checked after the handles are closed, because a delete requested through a handle takes effect
  // on close.
  EXPECT_TRUE(std::filesystem::is_directory(E()));
  EXPECT_FALSE(HostExists(Hdd() + "/C/stolen"));
}

}  // namespace
}  // namespace kestrel_test
