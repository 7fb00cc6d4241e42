/*
 * Tests directory queries made through the NtQueryDirectoryFile export, on host folders and on
 * disc images. The listing position and the mask belong to the open handle: each call returns one
 * entry and moves on, and only a restart goes back to the beginning and takes a new mask. Next
 * makes one such call and decodes the record, and All repeats it until the listing ends. The last
 * test shares one listing handle between threads that also read files.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "kernel/Object.h"
#include "tests/kernel/fs/FsHarness.h"

namespace kestrel_test {
namespace {

using fixtures::WriteHostFile;

// Guest path prefix for the host files that the tests write below E().
constexpr const char* kP1 = "\\Device\\Harddisk0\\Partition1\\";

// Wraps the query in calls that ask for a single entry. Statuses stay raw numbers: 0x80000006
// means no more entries, and 0xC000000F means that the first query found no match.
class DirectoryListing : public FsHarness {
 protected:
  struct Entry {
    uint32_t status = 0;
    std::string name;
    std::string record;  // whole record
    uint32_t information = 0;
  };
  // Performs one query with fresh buffers. The name and record are filled in only on status 0, so
  // a refused call leaves them empty. A null mask is passed as address 0, which on a running
  // listing keeps the mask already set.
  Entry Next(uint32_t handle, const char* mask = nullptr, bool restart = false, uint32_t length = 512,
             uint32_t event = 0) {
    // The 8 spare bytes lie outside the length given to the export, so the check behind the name
    // has a byte to read even when the record fills the buffer.
    uint32_t buffer = Alloc(length + 8), iosb = Alloc(8);
    uint32_t maskAddress = mask ? Ansi(mask) : 0;
    Entry e;
    e.status = Call(ord::NtQueryDirectoryFile, {handle, event, 0, 0, iosb, buffer, length, 1, maskAddress, restart});
    e.information = U32At(iosb + 4);
    if (e.status == 0) {
      // The record has a 64-byte fixed part with the name's length at offset 60, followed by the
      // name itself.
      uint32_t nameLength = U32At(buffer + 60);
      e.name = GuestBytes(buffer + 64, nameLength);
      e.record = GuestBytes(buffer, 64 + nameLength);
      // The byte after the name must still hold the 0xA5 fill, which catches a terminator or
      // padding written past the record.
      EXPECT_EQ(GuestBytes(buffer + 64 + nameLength, 1), "\xA5");
    }
    return e;
  }
  // Lists from the start under mask. Only the first call passes it; the later ones rely on the
  // handle to remember it. The status 0xC000000F is accepted as the end only if no name came out.
  std::vector<std::string> All(uint32_t handle, const char* mask) {
    std::vector<std::string> names;
    Entry e = Next(handle, mask, true);
    for (; e.status == 0; e = Next(handle)) names.push_back(e.name);
    EXPECT_TRUE(e.status == 0x80000006u || (names.empty() && e.status == 0xC000000Fu)) << std::hex << e.status;
    return names;
  }
};

using Names = std::vector<std::string>;

// One listing per pattern rule, on a host folder and on the disc image's
// equivalent, each resumed one entry per call.
TEST_F(DirectoryListing, PatternsOnHostAndDisc) {
  const Names files = {"save", "save01.dat", "ABC", "abbc", "xaxb", "ab", "default.XBE", "default.XBE.bak",
                       "noext", "B.txt", "a.txt"};
  std::vector<fixtures::DiscTree> tree;
  for (const std::string& f : files) {
    ASSERT_TRUE(WriteHostFile(E() + "/list/" + f, f));
    tree.push_back(fixtures::DiscTree::File(f, f));
  }
  // The rows cover matching without regard to case, "*.*" also taking names without a dot, and
  // "*." taking only those. The two orders differ because host names sort by raw bytes, with
  // "B.txt" before "a.txt", while the disc compares them upper-cased, so "abbc" comes before
  // "ABC".
  struct Row {
    const char* mask;
    Names host;  // ordinal order of the host names
    Names disc;  // the disc's upper-cased order
  } rows[] = {
      {"*", {"ABC", "B.txt", "a.txt", "ab", "abbc", "default.XBE", "default.XBE.bak", "noext", "save", "save01.dat", "xaxb"},
       {"a.txt", "ab", "abbc", "ABC", "B.txt", "default.XBE", "default.XBE.bak", "noext", "save", "save01.dat", "xaxb"}},
      {"*.*", {"ABC", "B.txt", "a.txt", "ab", "abbc", "default.XBE", "default.XBE.bak", "noext", "save", "save01.dat", "xaxb"},
       {"a.txt", "ab", "abbc", "ABC", "B.txt", "default.XBE", "default.XBE.bak", "noext", "save", "save01.dat", "xaxb"}},
      {"*.", {"ABC", "ab", "abbc", "noext", "save", "xaxb"}, {"ab", "abbc", "ABC", "noext", "save", "xaxb"}},
      {"save*.*", {"save", "save01.dat"}, {"save", "save01.dat"}},
      {"a?c", {"ABC"}, {"ABC"}},
      {"*a*b", {"ab", "xaxb"}, {"ab", "xaxb"}},
      {"*.xbe", {"default.XBE"}, {"default.XBE"}},
      {"*.TXT", {"B.txt", "a.txt"}, {"a.txt", "B.txt"}},
      {"nothing*", {}, {}},
  };
  Opened host = Open(std::string(kP1) + "list");
  ASSERT_EQ(host.status, 0u);
  for (const Row& row : rows) EXPECT_EQ(All(host.handle, row.mask), row.host) << row.mask;
  Close(host.handle);

  fixtures::XdvdfsBuilder builder;
  builder.Build({fixtures::DiscTree::Folder("list", tree)});
  ASSERT_TRUE(builder.Save(dir_ / "list.iso"));
  auto image = std::make_unique<kernel::DiscImage>();
  std::string error;
  ASSERT_TRUE(image->Open(dir_ / "list.iso", error));
  kernel::SetCurrentDiscImage(std::move(image));
  Opened disc = Open("D:\\LIST");
  ASSERT_EQ(disc.status, 0u);
  for (const Row& row : rows) EXPECT_EQ(All(disc.handle, row.mask), row.disc) << row.mask;
  Close(disc.handle);
}

TEST_F(DirectoryListing, SequenceRestartAndSmallBuffers) {
  for (const char* f : {"one.sav", "two.sav", "readme.txt", "zz.sav"}) ASSERT_TRUE(WriteHostFile(E() + "/seq/" + f, f));
  std::filesystem::create_directories(E() + "/empty");
  kernel::ObjectPtr event = kernel::MakeEvent(true, false);
  uint32_t eventHandle = kernel::InsertHandle(event);

  Opened empty = Open(std::string(kP1) + "empty");
  // The query fails, yet it must still signal the event, or a caller waiting on it would hang.
  EXPECT_EQ(Next(empty.handle, nullptr, false, 512, eventHandle).status, 0xC000000Fu);
  EXPECT_EQ(event->signalState, 1);

  Opened dir = Open(std::string(kP1) + "seq");
  EXPECT_EQ(Next(dir.handle, "*.sav").name, "one.sav");
  EXPECT_EQ(Next(dir.handle, "*.txt").name, "two.sav");  // a new mask without restart is ignored
  EXPECT_EQ(Next(dir.handle).name, "zz.sav");
  // The end is sticky: asking again neither wraps around nor changes the status.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Next(dir.handle).status, 0x80000006u);
  Entry e = Next(dir.handle, "*.txt", true);
  EXPECT_EQ(e.name, "readme.txt");
  // 64 fixed bytes plus the 10 of "readme.txt".
  EXPECT_EQ(e.information, 74u);
  EXPECT_EQ(Next(dir.handle).status, 0x80000006u);

  // Too small for readme.txt (74 bytes): refused, and the entry is consumed.
  EXPECT_EQ(Next(dir.handle, "*", true, 72).name, "one.sav");
  // The 72 bytes above were enough for "one.sav" at 71, but 70 cannot hold the 74 of "readme.txt".
  EXPECT_EQ(Next(dir.handle, nullptr, false, 70).status, 0xC0000023u);
  EXPECT_EQ(Next(dir.handle).name, "two.sav");

  // The record itself.
  ASSERT_TRUE(WriteHostFile(E() + "/rec/data.bin", std::string(5000, 'd')));
  // utimensat sets just the access and modification times, yet all four times in the record must
  // equal this value, so none may come from the host's status-change time.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (E() + "/rec/data.bin").c_str(), times, 0), 0);
  Opened rec = Open(std::string(kP1) + "rec");
  e = Next(rec.handle);
  // Converts Unix seconds to 100-nanosecond units since 1601; 11644473600 is the number of seconds
  // between 1601 and 1970.
  uint64_t t = (1000000000ull + 11644473600ull) * 10000000ull;
  // 64 fixed bytes plus 8 for the name. Bytes 0 to 7 stay zero and the four times fill 8 to 39.
  std::string expected(72, '\0');
  for (int i = 0; i < 4; ++i) std::memcpy(expected.data() + 8 + 8 * i, &t, 8);
  // 8192 is 5000 rounded up to whole units of 4096 bytes.
  uint64_t size = 5000, allocation = 8192;
  uint32_t attributes = 0x80, nameLength = 8;
  std::memcpy(expected.data() + 40, &size, 8);
  std::memcpy(expected.data() + 48, &allocation, 8);
  std::memcpy(expected.data() + 56, &attributes, 4);
  std::memcpy(expected.data() + 60, &nameLength, 4);
  std::memcpy(expected.data() + 64, "data.bin", 8);
  EXPECT_EQ(e.record, expected);

  Opened plain = Open(std::string(kP1) + "rec\\data.bin");
  EXPECT_EQ(Next(plain.handle).status, 0xC0000008u);
  uint32_t iosb = Alloc(8);
  // The 2 stands where Next passes 1, the information class, and is refused as an invalid
  // parameter.
  EXPECT_EQ(Call(ord::NtQueryDirectoryFile, {dir.handle, 0, 0, 0, iosb, Alloc(512), 512, 2, 0, 1}), 0xC000000Du);
  for (uint32_t h : {empty.handle, dir.handle, rec.handle, plain.handle}) Close(h);
}

TEST_F(DirectoryListing, DiscListingRecordsCarryTheDiscTime) {
  UseDiscImage();
  Opened dir = Open("D:\\order");
  Entry a = Next(dir.handle);
  EXPECT_EQ(a.name, "A");
  uint64_t time = 0;
  // Offset 24 holds the third of the four times.
  std::memcpy(&time, a.record.data() + 24, 8);
  EXPECT_EQ(time, fixtures::kDefaultDiscTime);
  EXPECT_EQ(Next(dir.handle).name, "a1");
  EXPECT_EQ(Next(dir.handle).name, "b");
  EXPECT_EQ(Next(dir.handle).status, 0x80000006u);
  Close(dir.handle);
}

// Eight threads read from the disc and the hard disk and share one listing
// handle: every byte is right and no entry comes out twice.
TEST_F(DirectoryListing, EightThreadsReadAndListAtOnce) {
  UseDiscImage();
  const int kEntries = 200;
  for (int i = 0; i < kEntries; ++i) ASSERT_TRUE(WriteHostFile(E() + "/many/f" + std::to_string(i), "x"));
  std::string hostData(64 * 1024, '\0');
  // Without the shifted term the data would repeat every 256 bytes, and a read from a wrong offset
  // could go unnoticed.
  for (size_t i = 0; i < hostData.size(); ++i) hostData[i] = char(i * 13 + (i >> 9));
  ASSERT_TRUE(WriteHostFile(E() + "/big.bin", hostData));
  // These indexes must keep pointing at media\intro.xmv, the file opened as disc below.
  std::string discData = fixtures::SampleGame()[2].children[0].data;
  Opened dir = Open(std::string(kP1) + "many");
  Opened host = Open(std::string(kP1) + "big.bin");
  Opened disc = Open("D:\\media\\intro.xmv");
  // Eight slices of 0x10000 bytes, one per thread, so stacks and buffers never overlap.
  ASSERT_TRUE(kernel::CommitGuestPages(0x00400000, 0x80000));

  std::mutex namesMutex;
  std::vector<std::string> names;
  std::atomic<int> badReads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint32_t base = 0x00400000 + uint32_t(t) * 0x10000;
      X86Context ctx;
      ctx.esp = base + 0x1000;
      // Pushes the arguments under a dummy return address and calls the export's thunk. The export
      // has to pop them: otherwise 60 rounds of 44 and 36 bytes would take 4800 bytes from a stack
      // that has 4096 below its start.
      auto call = [&](uint32_t ordinal, std::vector<uint32_t> args) {
        args.insert(args.begin(), 0x00DEAD00);
        ctx.esp -= uint32_t(args.size()) * 4;
        kernel::WriteGuest(ctx.esp, args.data(), args.size() * 4);
        guest::CallIndirect(ctx, GuestMemoryBase, guest::KernelThunkAddress(ordinal));
        return ctx.eax;
      };
      uint32_t iosb = base + 0x1100, offset = base + 0x1200, buffer = base + 0x2000;
      for (int round = 0; round < 60; ++round) {
        // No restart here, so all threads advance the same position. The 480 calls outnumber the
        // 200 entries, and the later ones simply find the end.
        if (call(ord::NtQueryDirectoryFile, {dir.handle, 0, 0, 0, iosb, buffer, 512, 1, 0, 0}) == 0) {
          std::string name(kernel::ReadU32(buffer + 60), '\0');
          kernel::ReadGuest(buffer + 64, name.data(), name.size());
          std::lock_guard<std::mutex> lock(namesMutex);
          names.push_back(name);
        }
        bool useDisc = (round + t) % 2 == 0;
        const std::string& data = useDisc ? discData : hostData;
        // Staying below size minus 4096 means that a correct read is never cut short.
        uint32_t at = uint32_t((t * 4099 + round * 977) % (data.size() - 4096));
        kernel::Write<int64_t>(offset, at);
        uint32_t status = call(ord::NtReadFile, {useDisc ? disc.handle : host.handle, 0, 0, 0, iosb, buffer, 4096, offset});
        std::string got(4096, '\0');
        kernel::ReadGuest(buffer, got.data(), got.size());
        if (status != 0 || kernel::ReadU32(iosb + 4) != 4096 || got != data.substr(at, 4096)) ++badReads;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(badReads.load(), 0);
  std::set<std::string> unique(names.begin(), names.end());
  // Unique names together with the exact count below show that no entry was repeated or lost.
  EXPECT_EQ(unique.size(), names.size()) << "an entry was returned twice";
  EXPECT_EQ(names.size(), size_t(kEntries));
  for (uint32_t h : {dir.handle, host.handle, disc.handle}) Close(h);
}

}  // namespace
}  // namespace kestrel_test
