/*
 * Compares the records that the file and volume query exports write into guest memory, byte for
 * byte, with records built from offset, width and value lists. Host files get a fixed timestamp
 * first, and the disc image supplies its own, so that the expected bytes can be constants. Guard
 * bytes behind the buffers show whether a call wrote past the length it was given. The final test
 * goes the other way, changing position, size and name through a handle and confirming the effect
 * on the host.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/kernel/fs/FsHarness.h"

namespace kestrel_test {
namespace {

using fixtures::HostExists;
using fixtures::ReadHostFile;
using fixtures::WriteHostFile;

constexpr const char* kP1 = "\\Device\\Harddisk0\\Partition1\\";
// 2001-09-09 01:46:40.1234567 UTC as a FILETIME.
constexpr uint64_t kHostTime = (1000000000ull + 11644473600ull) * 10000000ull + 1234567;

// One value in a record: the low width bytes of value, stored at offset. Width may be at most 8,
// the size of value.
struct Field {
  uint32_t offset;
  uint32_t width;
  uint64_t value;
};

// Starts from zeros, so bytes without a field are asserted to be zero too. On a little-endian host
// {32, 4, 0x80} puts 80 00 00 00 at bytes 32 to 35. Nothing checks the ranges: offset plus width
// must stay within size.
std::string Record(uint32_t size, std::initializer_list<Field> fields) {
  std::string out(size, '\0');
  for (const Field& f : fields) std::memcpy(out.data() + f.offset, &f.value, f.width);
  return out;
}

// Sets access and modification time alike. 123456700 ns is exactly 1234567 units of 100 ns, so the
// conversion to FILETIME loses nothing. The host's change time cannot be set this way, yet the
// records expect this value in all four time fields.
void SetHostTime(const std::string& path) {
  struct timespec times[2] = {{1000000000, 123456700}, {1000000000, 123456700}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class FileInformation : public FsHarness {
 protected:
  // Queries with a guard after the record; checks the guard stays.
  std::string Query(uint32_t handle, uint32_t infoClass, uint32_t length, uint32_t* status = nullptr,
                    uint32_t* information = nullptr) {
    // The guard works because Alloc hands out memory filled with 0xA5. The same fill lets callers
    // recognise record bytes that a failed call left alone.
    uint32_t buffer = Alloc(length + 16), iosb = Alloc(8);
    uint32_t s = Call(ord::NtQueryInformationFile, {handle, iosb, buffer, length, infoClass});
    if (status) *status = s;
    // Read from the second word of the status block even when the call failed, so a block that was
    // not written shows up as kUntouched.
    if (information) *information = U32At(iosb + 4);
    EXPECT_EQ(GuestBytes(buffer + length, 16), std::string(16, '\xA5')) << "written past Length";
    return GuestBytes(buffer, length);
  }
};

TEST_F(FileInformation, GoldenRecordsForHostAndDiscEntries) {
  Opened file = Create(std::string(kP1) + "five.bin", 2);
  ASSERT_EQ(file.status, 0u);
  // This write also moves the file offset to 5000, which the position row expects.
  ASSERT_EQ(Write(file.handle, std::string(5000, 'x')), 0u);
  // Has to follow the write, which would otherwise replace the modification time with the current
  // one.
  SetHostTime(E() + "/five.bin");
  std::filesystem::create_directories(E() + "/folder");
  SetHostTime(E() + "/folder");
  Opened folder = Open(std::string(kP1) + "folder");
  const uint64_t T = kHostTime;
  // The size of expected doubles as the Length passed in and as the Information value a host query
  // must report. Allocation sizes round up to 4096: 5000 bytes give 8192. In the standard record,
  // offset 16 is the link count and offset 21 the folder flag; folders report zero for both sizes.
  struct Row {
    const char* label;
    uint32_t handle;
    uint32_t infoClass;
    std::string expected;
  } rows[] = {
      {"host file basic", file.handle, 4, Record(40, {{0, 8, T}, {8, 8, T}, {16, 8, T}, {24, 8, T}, {32, 4, 0x80}})},
      {"host file standard", file.handle, 5, Record(24, {{0, 8, 8192}, {8, 8, 5000}, {16, 4, 1}})},
      {"host file position", file.handle, 14, Record(8, {{0, 8, 5000}})},
      {"host file mode", file.handle, 16, Record(4, {})},
      {"host file class 22", file.handle, 22, Record(4, {})},
      {"host file network", file.handle, 34,
       Record(56, {{0, 8, T}, {8, 8, T}, {16, 8, T}, {24, 8, T}, {32, 8, 8192}, {40, 8, 5000}, {48, 4, 0x80}})},
      {"host folder basic", folder.handle, 4, Record(40, {{0, 8, T}, {8, 8, T}, {16, 8, T}, {24, 8, T}, {32, 4, 0x10}})},
      {"host folder standard", folder.handle, 5, Record(24, {{16, 4, 1}, {21, 1, 1}})},
      {"host folder network", folder.handle, 34,
       Record(56, {{0, 8, T}, {8, 8, T}, {16, 8, T}, {24, 8, T}, {48, 4, 0x10}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    uint32_t status = 1, information = 0;
    EXPECT_EQ(Query(row.handle, row.infoClass, uint32_t(row.expected.size()), &status, &information), row.expected);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(information, row.expected.size());
  }
  Close(file.handle);
  Close(folder.handle);

  UseDiscImage();
  const uint64_t D = fixtures::kDefaultDiscTime;
  // Opened after UseDiscImage so that the handles refer to entries of the image. INTRO is written
  // in another case than elsewhere, since lookup ignores case.
  Opened intro = Open("D:\\media\\INTRO.xmv"), empty = Open("D:\\data\\empty.bin"), dir = Open("D:\\data");
  // Disc sizes round to 4096 as well, not to the 2048-byte sector: 9000 becomes 12288, where
  // sectors would give 10240. An empty file has zero in both size fields.
  Row discRows[] = {
      {"disc file basic", intro.handle, 4, Record(40, {{0, 8, D}, {8, 8, D}, {16, 8, D}, {24, 8, D}, {32, 4, 0x80}})},
      {"disc file standard", intro.handle, 5, Record(24, {{0, 8, 12288}, {8, 8, 9000}, {16, 4, 1}})},
      {"disc file network", intro.handle, 34,
       Record(56, {{0, 8, D}, {8, 8, D}, {16, 8, D}, {24, 8, D}, {32, 8, 12288}, {40, 8, 9000}, {48, 4, 0x80}})},
      {"empty disc file network", empty.handle, 34,
       Record(56, {{0, 8, D}, {8, 8, D}, {16, 8, D}, {24, 8, D}, {48, 4, 0x80}})},
      {"disc folder standard", dir.handle, 5, Record(24, {{16, 4, 1}, {21, 1, 1}})},
      {"disc folder basic", dir.handle, 4, Record(40, {{0, 8, D}, {8, 8, D}, {16, 8, D}, {24, 8, D}, {32, 4, 0x10}})},
  };
  for (const Row& row : discRows) {
    SCOPED_TRACE(row.label);
    uint32_t status = 1;
    EXPECT_EQ(Query(row.handle, row.infoClass, uint32_t(row.expected.size()), &status), row.expected);
    EXPECT_EQ(status, 0u);
  }
  for (uint32_t h : {intro.handle, empty.handle, dir.handle}) Close(h);
}

TEST_F(FileInformation, ShortBuffersAndUnknownClasses) {
  Opened file = Create(std::string(kP1) + "f", 2);
  // Class 34 needs 56 bytes and is offered 40, so all 40 must keep the fill pattern.
  uint32_t status = 0;
  // A Length below the record writes nothing at all.
  EXPECT_EQ(Query(file.handle, 34, 40, &status), std::string(40, '\xA5'));
  EXPECT_EQ(status, 0xC0000004u);
  // With a length of 0 the guard starts at the first byte of the buffer, so even a single stray
  // byte is noticed.
  EXPECT_EQ(Query(file.handle, 5, 0, &status), "");
  EXPECT_EQ(status, 0xC0000004u);
  // An unknown class zeroes the buffer the title gave and no more.
  uint32_t information = kUntouched;
  // The status block is not written on this path: Information still reads kUntouched, although the
  // buffer itself was cleared.
  EXPECT_EQ(Query(file.handle, 9, 12, &status, &information), std::string(12, '\0'));
  EXPECT_EQ(status, 0xC000000Du);
  EXPECT_EQ(information, kUntouched);
  EXPECT_EQ(Call(ord::NtQueryInformationFile, {0x7777, 0, Alloc(8), 8, 14}), 0xC0000008u);
  Close(file.handle);
}

TEST_F(FileInformation, VolumeConstantsAndComputedVolumeFacts) {
  Opened file = Create(std::string(kP1) + "v", 2);
  // Information has its own column because class 1 reports 24 while 18 bytes suffice and only 18
  // are written. The other rows report their record size.
  struct Row {
    uint32_t infoClass;
    std::string expected;
    uint32_t information;
  } rows[] = {
      {1, Record(18, {{8, 4, 0x12345678}}), 24},
      {3, Record(24, {{0, 8, 0x100000}, {8, 8, 0x80000}, {16, 4, 32}, {20, 4, 512}}), 24},
      {5, Record(16, {{4, 4, 42}, {8, 4, 4}, {12, 4, 0x58544146}}), 16},
      {7, Record(32, {{0, 8, 0x100000}, {8, 8, 0x80000}, {16, 8, 0x80000}, {24, 4, 32}, {28, 4, 512}}), 32},
  };
  // The size of expected is the exact minimum Length: that length succeeds, and one byte less is
  // refused. The partition's figures multiply out to 16 GiB in total (0x100000 units of 32 sectors
  // of 512 bytes), half of it free.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.infoClass);
    uint32_t length = uint32_t(row.expected.size()), buffer = Alloc(length + 8), iosb = Alloc(8);
    EXPECT_EQ(Call(ord::NtQueryVolumeInformationFile, {file.handle, iosb, buffer, length, row.infoClass}), 0u);
    EXPECT_EQ(GuestBytes(buffer, length), row.expected);
    EXPECT_EQ(GuestBytes(buffer + length, 8), std::string(8, '\xA5'));
    EXPECT_EQ(U32At(iosb + 4), row.information);
    EXPECT_EQ(Call(ord::NtQueryVolumeInformationFile, {file.handle, iosb, buffer, length - 1, row.infoClass}),
              0xC0000004u);
  }
  EXPECT_EQ(Call(ord::NtQueryVolumeInformationFile, {file.handle, 0, Alloc(32), 32, 2}), 0xC000000Du);

  // IoQueryVolumeInformation takes the object address ObReferenceObjectByHandle gave.
  auto objectOf = [&](uint32_t handle) {
    // Turns a handle into the guest address of its object, which is read back from the out
    // parameter.
    uint32_t out = Alloc(4);
    EXPECT_EQ(Call(ord::ObReferenceObjectByHandle, {handle, 0, out}), 0u);
    return U32At(out);
  };
  // The buffer is 64 bytes whatever length is passed, so callers can take the part they need from
  // bytes. The returned size goes to a word of its own, as this export takes no status block.
  auto volume = [&](uint32_t object, uint32_t infoClass, uint32_t length, uint32_t* returned, std::string* bytes) {
    uint32_t buffer = Alloc(64), ret = Alloc(4);
    uint32_t status = Call(ord::IoQueryVolumeInformation, {object, infoClass, length, buffer, ret});
    *returned = U32At(ret);
    *bytes = GuestBytes(buffer, 64);
    return status;
  };
  uint32_t returned = 0;
  std::string bytes;
  uint32_t hdd = objectOf(file.handle);
  EXPECT_EQ(volume(hdd, 5, 64, &returned, &bytes), 0u);
  EXPECT_EQ(returned, 16u);
  // The same 16 bytes as the handle-based query gave for class 5, so both routes must stay in
  // step.
  EXPECT_EQ(bytes.substr(0, 16), Record(16, {{4, 4, 42}, {8, 4, 4}, {12, 4, 0x58544146}}));
  EXPECT_EQ(volume(hdd, 4, 8, &returned, &bytes), 0u);
  EXPECT_EQ(bytes.substr(0, 8), Record(8, {{0, 4, 7}, {4, 4, 0x20}}));
  std::string first, second;
  // Each call fills a fresh buffer, so equal bytes mean the serial does not vary from call to
  // call.
  volume(hdd, 1, 18, &returned, &first);
  volume(hdd, 1, 18, &returned, &second);
  EXPECT_EQ(first.substr(0, 18), second.substr(0, 18));  // a stable serial
  // Class 2 fails with 0xC0000003 here but with 0xC000000D in the handle-based export above, and
  // the returned size is 0.
  EXPECT_EQ(volume(hdd, 2, 64, &returned, &bytes), 0xC0000003u);
  EXPECT_EQ(returned, 0u);

  // Opened before the image is attached, to show that the D: volume describes itself without one.
  Opened noImage = Open("D:\\default.xbe");
  EXPECT_EQ(volume(objectOf(noImage.handle), 5, 64, &returned, &bytes), 0u);
  // The explicit length of 18 is needed because the literal contains NULs. The name length 6 at
  // offset 8 accounts for the size: 12 + 6 = 18.
  EXPECT_EQ(bytes.substr(0, 18), std::string("\0\0\0\0\x40\0\0\0\x06\0\0\0XDVDFS", 18));
  UseDiscImage();
  Opened disc = Open("D:\\default.xbe");
  uint32_t discObject = objectOf(disc.handle);
  // One byte short of the 18 needed. The returned size is still 18, telling the caller how much
  // room to bring.
  EXPECT_EQ(volume(discObject, 5, 17, &returned, &bytes), 0xC0000023u);
  EXPECT_EQ(returned, 18u);
  EXPECT_EQ(volume(discObject, 3, 24, &returned, &bytes), 0u);
  uint64_t size = std::filesystem::file_size(dir_ / "game.iso");
  // Shifting by 11 divides the image size by the 2048-byte sector, and each unit is one sector.
  // Offset 8, the free space, stays zero.
  EXPECT_EQ(bytes.substr(0, 24), Record(24, {{0, 8, size >> 11}, {16, 4, 1}, {20, 4, 2048}}));
  EXPECT_EQ(volume(discObject, 1, 18, &returned, &bytes), 0u);
  // The serial is the sector count XORed with the disc time, then folded by XORing its upper and
  // lower 32 bits. A value of 0x0000000100000002 would fold to 3.
  uint64_t x = (size >> 11) ^ fixtures::kDefaultDiscTime;
  EXPECT_EQ(bytes.substr(0, 18), Record(18, {{0, 8, fixtures::kDefaultDiscTime}, {8, 4, uint32_t(x) ^ uint32_t(x >> 32)}}));
  EXPECT_EQ(volume(0, 1, 18, &returned, &bytes), 0xC000000Du);
  EXPECT_EQ(volume(Alloc(32), 1, 18, &returned, &bytes), 0xC000000Du);  // not an object
  for (uint32_t h : {file.handle, noImage.handle, disc.handle}) Close(h);
}

TEST_F(FileInformation, FullAttributesByName) {
  ASSERT_TRUE(WriteHostFile(E() + "/attr.bin", std::string(100, 'a')));
  SetHostTime(E() + "/attr.bin");
  const uint64_t T = kHostTime;
  uint32_t buffer = Alloc(64);
  EXPECT_EQ(Call(ord::NtQueryFullAttributesFile, {Attributes(std::string(kP1) + "ATTR.bin"), buffer}), 0u);
  // Sixty bytes are compared so that the last four show the call stopping at 56. A size of 100
  // gives an allocation of 4096.
  EXPECT_EQ(GuestBytes(buffer, 60), Record(56, {{0, 8, T}, {8, 8, T}, {16, 8, T}, {24, 8, T}, {32, 8, 4096},
                                                {40, 8, 100}, {48, 4, 0x80}}) + std::string(4, '\xA5'));
  EXPECT_EQ(Call(ord::NtQueryFullAttributesFile, {Attributes(std::string(kP1) + "none"), buffer}), 0xC0000034u);
  UseDiscImage();
  const uint64_t D = fixtures::kDefaultDiscTime;
  EXPECT_EQ(Call(ord::NtQueryFullAttributesFile, {Attributes("d:\\data"), buffer}), 0u);
  EXPECT_EQ(GuestBytes(buffer, 56), Record(56, {{0, 8, D}, {8, 8, D}, {16, 8, D}, {24, 8, D}, {48, 4, 0x10}}));
  EXPECT_EQ(Call(ord::NtQueryFullAttributesFile, {Attributes("d:\\none"), buffer}), 0xC0000034u);
}

TEST_F(FileInformation, SetPositionSizeAndRename) {
  ASSERT_TRUE(WriteHostFile(E() + "/hundred.bin", std::string(100, 'h')));
  ASSERT_TRUE(WriteHostFile(E() + "/other.bin", "other"));
  Opened o = Open(std::string(kP1) + "hundred.bin");
  uint32_t iosb = Alloc(8), value = Alloc(8);
  // Class 19 sets the allocation size: asking for 200 succeeds but must leave the file's length at
  // 100.
  kernel::WriteU64(value, 200);
  EXPECT_EQ(Call(ord::NtSetInformationFile, {o.handle, iosb, value, 8, 19}), 0u);
  EXPECT_EQ(std::filesystem::file_size(E() + "/hundred.bin"), 100u);
  // Class 20 sets the end of file, which really cuts the file down to 10 bytes.
  kernel::WriteU64(value, 10);
  EXPECT_EQ(Call(ord::NtSetInformationFile, {o.handle, iosb, value, 8, 20}), 0u);
  EXPECT_EQ(U32At(iosb), 0u);
  EXPECT_EQ(U32At(iosb + 4), 0u);
  EXPECT_EQ(std::filesystem::file_size(E() + "/hundred.bin"), 10u);
  // Class 14 moves the current offset. From 4, a read of 100 bytes gets the 6 that remain of 10.
  kernel::WriteU64(value, 4);
  EXPECT_EQ(Call(ord::NtSetInformationFile, {o.handle, iosb, value, 8, 14}), 0u);
  EXPECT_EQ(Read(o.handle, 100), "hhhhhh");
  EXPECT_EQ(Call(ord::NtSetInformationFile, {o.handle, iosb, value, 8, 99}), 0xC000000Du);

  // Builds the rename record: replace flag at 0, no root handle at 4, string descriptor at 8. The
  // flag decides whether an existing target may be overwritten.
  auto rename = [&](uint32_t handle, const std::string& target, uint8_t replace) {
    uint32_t info = Alloc(16);
    kernel::WriteU32(info, replace);
    kernel::WriteU32(info + 4, 0);
    uint32_t name = Ansi(target);
    kernel::WriteGuest(info + 8, kernel::GuestSpan(name, 8), 8);
    return Call(ord::NtSetInformationFile, {handle, Alloc(8), info, 16, 10});
  };
  // The target exists and replacing is off, so the rename fails and other.bin keeps its contents.
  EXPECT_EQ(rename(o.handle, std::string(kP1) + "other.bin", 0), 0xC0000035u);
  EXPECT_EQ(ReadHostFile(E() + "/other.bin"), "other");
  EXPECT_EQ(rename(o.handle, "\\Device\\Nowhere\\x", 0), 0xC000003Au);
  // Moves the file to another partition, which is a different host folder, with the handle still
  // open.
  EXPECT_EQ(rename(o.handle, "\\Device\\Harddisk0\\Partition2\\moved.bin", 0), 0u);
  EXPECT_FALSE(HostExists(E() + "/hundred.bin"));
  EXPECT_EQ(std::filesystem::file_size(Hdd() + "/C/moved.bin"), 10u);
  // Uses the same handle to bring the file back, which works only if the handle followed it to
  // Partition2. With replace set, other.bin gives way.
  EXPECT_EQ(rename(o.handle, std::string(kP1) + "other.bin", 1), 0u);
  EXPECT_EQ(std::filesystem::file_size(E() + "/other.bin"), 10u);
  // Later queries of the handle report the renamed file.
  uint32_t status = 0;
  // Bytes 8 to 15 hold the end of file: 10 is the moved file's length, where the old other.bin had
  // 5.
  std::string standard = Query(o.handle, 5, 24, &status);
  EXPECT_EQ(standard.substr(8, 8), Record(8, {{0, 8, 10}}));
  UseDiscImage();
  // The disc is no valid rename target, even with replace set.
  EXPECT_EQ(rename(o.handle, "D:\\x.bin", 1), 0xC000003Au);
  Close(o.handle);
}

}  // namespace
}  // namespace kestrel_test
