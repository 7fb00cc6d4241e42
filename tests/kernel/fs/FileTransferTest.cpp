/*
 * Exercises reads and writes through the kernel exports: where the offset goes, how scattered
 * pages are filled, and which of status block, event, APC and completion port hears about the
 * result. Most tests call Move, Read and Write, which go through the harness's shared guest
 * context. A transfer that reaches its end reports there, while a refused one leaves status block
 * and event alone. The final test bypasses those helpers and gives each thread its own context and
 * page, because it makes the calls in parallel.
 */
#include <atomic>
#include <filesystem>
#include <thread>

#include "kernel/IoCompletion.h"
#include "kernel/Object.h"
#include "kernel/Thread.h"
#include "tests/kernel/fs/FsHarness.h"

namespace kestrel_test {
namespace {

using fixtures::ReadHostFile;
using fixtures::WriteHostFile;

constexpr const char* kP1 = "\\Device\\Harddisk0\\Partition1\\";

class FileTransfer : public FsHarness {};

TEST_F(FileTransfer, ReadsPastTheEndAndAtTheCurrentOffset) {
  std::string sixty;
  // The digit at offset n is n % 10, so the text of a read shows where it started.
  for (int i = 0; i < 60; ++i) sixty.push_back(char('0' + i % 10));
  ASSERT_TRUE(WriteHostFile(E() + "/sixty.bin", sixty));
  Opened o = Open(std::string(kP1) + "sixty.bin");
  ASSERT_EQ(o.status, 0u);
  // The test keeps the object besides the handle, so it can look at signalState directly.
  kernel::ObjectPtr event = kernel::MakeEvent(true, false);
  uint32_t eventHandle = kernel::InsertHandle(event);
  uint32_t buffer = Alloc(100);

  // Asks for 100 bytes of a 60-byte file: a short read succeeds and reports 60.
  Transfer t = Move(ord::NtReadFile, o.handle, buffer, 100, 0, eventHandle);
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(t.ioStatus, 0u);
  EXPECT_EQ(t.information, 60u);
  EXPECT_EQ(GuestBytes(buffer, 60), sixty);
  EXPECT_EQ(event->signalState, 1);
  // Without this reset, the signal from the first read would satisfy the later check.
  event->ResetEvent();
  // The -2 stands for the current offset. Reading at the end fails, yet it still fills the status
  // block and signals the event, unlike a refused transfer.
  t = Move(ord::NtReadFile, o.handle, buffer, 100, -2, eventHandle);  // current offset 60
  EXPECT_EQ(t.status, 0xC0000011u);
  EXPECT_EQ(t.ioStatus, 0xC0000011u);
  EXPECT_EQ(t.information, 0u);
  EXPECT_EQ(event->signalState, 1);
  // The offset is still at the end, so a zero length has to win over the end-of-file status.
  EXPECT_EQ(Move(ord::NtReadFile, o.handle, buffer, 0, -2).status, 0u);  // length 0 succeeds

  // ByteOffset -1 means the current offset too.
  uint32_t status = 0;
  EXPECT_EQ(Read(o.handle, 5, 10, &status), "01234");
  // The explicit read at 10 left the offset at 15, so this one returns digits 5 to 9 and the next
  // starts at 20.
  EXPECT_EQ(Read(o.handle, 5, -1), "56789");
  EXPECT_EQ(Read(o.handle, 3), "012");
  Close(o.handle);
}

TEST_F(FileTransfer, WritesGrowTheFileAndMoveTheOffset) {
  Opened o = Create(std::string(kP1) + "w.bin", 2);
  ASSERT_EQ(o.status, 0u);
  EXPECT_EQ(Write(o.handle, "hello"), 0u);
  EXPECT_EQ(Write(o.handle, " world"), 0u);
  // An explicit offset also moves the current one. J replaces the h at 0 and leaves the offset at
  // 1, so the exclamation mark replaces the e and the result is "J!llo world".
  EXPECT_EQ(Write(o.handle, "J", 0), 0u);
  EXPECT_EQ(Write(o.handle, "!", -1), 0u);
  EXPECT_EQ(ReadHostFile(E() + "/w.bin"), "J!llo world");
  Close(o.handle);
}

TEST_F(FileTransfer, ScatterAndGatherUseOnePagePerElement) {
  std::string data(6000, '\0');
  // i * 7 repeats every 256 bytes, so both pages would hold the same pattern without i / 4096.
  // That term shifts the second page by one, and swapped pages are noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 4096);
  ASSERT_TRUE(WriteHostFile(E() + "/six.bin", data));
  Opened o = Open(std::string(kP1) + "six.bin");
  uint32_t pages = 0x00280000;  // two pages, far apart and out of order
  ASSERT_TRUE(kernel::CommitGuestPages(pages, 0x10000));
  kernel::FillGuest(pages, 0xEE, 0x10000);
  uint32_t segments = Alloc(16);
  // Elements are 8 bytes wide, and each takes one 4096-byte page. The first gets bytes 0 to 4095
  // and the second the remaining 1904, after which the 0xEE fill must survive.
  kernel::WriteU64(segments, pages + 0x8000);
  kernel::WriteU64(segments + 8, pages + 0x2000);
  Transfer t = Move(ord::NtReadFileScatter, o.handle, segments, 6000, 0);
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(t.information, 6000u);
  EXPECT_EQ(GuestBytes(pages + 0x8000, 4096), data.substr(0, 4096));
  EXPECT_EQ(GuestBytes(pages + 0x2000, 1904), data.substr(4096));
  EXPECT_EQ(GuestBytes(pages + 0x2000 + 1904, 4), std::string(4, '\xEE'));
  Close(o.handle);

  o = Create(std::string(kP1) + "gather.bin", 2);
  // Gathers from the pages the scatter just filled, so the file matches only if writing follows
  // the element order too.
  t = Move(ord::NtWriteFileGather, o.handle, segments, 6000, 0);
  EXPECT_EQ(t.status, 0u);
  EXPECT_EQ(t.information, 6000u);
  EXPECT_EQ(ReadHostFile(E() + "/gather.bin"), data);
  Close(o.handle);
}

TEST_F(FileTransfer, RefusedTransfersSignalNothing) {
  UseDiscImage();
  kernel::ObjectPtr event = kernel::MakeEvent(true, false);
  uint32_t eventHandle = kernel::InsertHandle(event);
  Opened disc = Open("D:\\data\\hello.txt");
  ASSERT_EQ(disc.status, 0u);
  uint32_t buffer = Bytes("xxxx");
  // The disc is read-only, so the write is turned down before it starts: the status block keeps
  // its fill and the event stays unsignalled.
  Transfer t = Move(ord::NtWriteFile, disc.handle, buffer, 4, 0, eventHandle);
  EXPECT_EQ(t.status, 0xC0000022u);
  EXPECT_EQ(t.ioStatus, kUntouched);
  EXPECT_EQ(event->signalState, 0);
  Opened folder = Open("D:\\data");
  // Folders open successfully but cannot be read. Disc and host folders give the same status as a
  // handle that does not exist.
  EXPECT_EQ(Move(ord::NtReadFile, folder.handle, buffer, 4, 0, eventHandle).status, 0xC0000008u);
  Opened hostFolder = Open(kP1);
  EXPECT_EQ(Move(ord::NtReadFile, hostFolder.handle, buffer, 4, 0, eventHandle).status, 0xC0000008u);
  EXPECT_EQ(Move(ord::NtReadFile, 0x7777, buffer, 4, 0, eventHandle).status, 0xC0000008u);
  EXPECT_EQ(event->signalState, 0);
  // The disc file itself reads, at the image's bytes.
  EXPECT_EQ(Read(disc.handle, 100, 0), "Hello from the disc.\n");
  for (uint32_t h : {disc.handle, folder.handle, hostFolder.handle}) Close(h);
}

// Guest buffers on uncommitted pages give an error status; the host lives.
TEST_F(FileTransfer, BadGuestBuffersGiveAnErrorStatus) {
  UseDiscImage();
  ASSERT_TRUE(WriteHostFile(E() + "/f.bin", std::string(8192, 'f')));
  Opened host = Open(std::string(kP1) + "f.bin");
  Opened disc = Open("D:\\media\\intro.xmv");
  const uint32_t uncommitted = 0x00600000;
  // If this page were committed, the calls below would prove nothing.
  ASSERT_FALSE(kernel::IsGuestPageCommitted(uncommitted));
  // Only the first 100 bytes are committed, so a 4096-byte read starts on valid memory and runs
  // 3996 bytes beyond it.
  uint32_t straddling = kScratch + kScratchSize - 100;  // runs off the committed scratch
  // Host files and disc files are both tried, so that neither kind of read gets by without the
  // buffer check.
  for (uint32_t handle : {host.handle, disc.handle}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(Move(ord::NtReadFile, handle, uncommitted, 4096, 0).status, 0xC0000005u);
    EXPECT_EQ(Move(ord::NtReadFile, handle, straddling, 4096, 0).status, 0xC0000005u);
    // The range ends at 0x100001000, which wraps to 0x1000 in 32 bits; a check on the wrapped end
    // alone would miss it.
    EXPECT_EQ(Move(ord::NtReadFile, handle, 0xFFFFF000, 0x2000, 0).status, 0xC0000005u);
    uint32_t segments = Alloc(8);
    // The segment list itself is readable here; it is the page it names that is not.
    kernel::WriteU64(segments, uncommitted);
    EXPECT_EQ(Move(ord::NtReadFileScatter, handle, segments, 4096, 0).status, 0xC0000005u);
  }
  EXPECT_EQ(Move(ord::NtWriteFile, host.handle, uncommitted, 16, 0).status, 0xC0000005u);
  // The failed write must not have changed a single byte.
  EXPECT_EQ(ReadHostFile(E() + "/f.bin"), std::string(8192, 'f'));
  uint32_t handle = Alloc(4);
  // First the object attributes cannot be read, then the handle cannot be stored; both must come
  // back as a status.
  EXPECT_EQ(Call(ord::NtCreateFile, {handle, 0, uncommitted, 0, 0, 0, 0, 1, 0}), 0xC0000005u);
  EXPECT_EQ(Call(ord::NtCreateFile, {uncommitted, 0, Attributes("D:\\default.xbe"), 0, 0, 0, 0, 1, 0}),
            0xC0000005u);
  EXPECT_EQ(Call(ord::NtQueryInformationFile, {host.handle, 0, uncommitted, 24, 5}), 0xC0000005u);
  Close(host.handle);
  Close(disc.handle);
}

TEST_F(FileTransfer, CompletionGoesToTheApcOrThePort) {
  ASSERT_TRUE(WriteHostFile(E() + "/c.bin", "completion"));
  Opened o = Open(std::string(kP1) + "c.bin");
  auto port = kernel::CreateIoCompletion(1);
  uint32_t portHandle = kernel::InsertHandle(port);
  uint32_t info = Alloc(8), iosb = Alloc(8);
  // The binding record is the port handle followed by the key that will appear in each packet.
  kernel::WriteU32(info, portHandle);
  kernel::WriteU32(info + 4, 0xBEEF);
  ASSERT_EQ(Call(ord::NtSetInformationFile, {o.handle, iosb, info, 8, 30}), 0u);
  uint32_t buffer = Alloc(16);

  // Without an APC routine: one packet {key, ApcContext, status, information}.
  Transfer t = Move(ord::NtReadFile, o.handle, buffer, 4, 0, 0, 0, 0x1234);
  ASSERT_EQ(t.status, 0u);
  kernel::CompletionPacket packet;
  ASSERT_TRUE(kernel::TryRemoveCompletionPacket(*port, packet));
  EXPECT_EQ(packet.key, 0xBEEFu);
  EXPECT_EQ(packet.context, 0x1234u);
  EXPECT_EQ(packet.status, 0u);
  EXPECT_EQ(packet.information, 4u);
  // A second removal finds nothing, so the read posted exactly one packet.
  EXPECT_FALSE(kernel::TryRemoveCompletionPacket(*port, packet));

  // With one, on a kernel thread: the APC is queued and no packet is posted.
  std::atomic<bool> done{false};
  std::vector<kernel::ApcEntry> apcs;
  uint32_t apcStatus = 1;
  kernel::ThreadPtr thread = kernel::StartHostThread("fs apc", [&](X86Context& ctx) {
    // Move works on the shared ctx_, so the thread puts its own context there for the call and
    // restores the old one afterwards. This is sound only because the main thread merely waits on
    // done meanwhile.
    X86Context saved = ctx_;
    ctx_ = ctx;
    // Starts well below the usual stack top, so the pushed arguments stay clear of frames the main
    // thread has there.
    ctx_.esp = kStackTop - 0x4000;
    apcStatus = Move(ord::NtReadFile, o.handle, buffer, 4, 0, 0, 0x00401000, 0x5678).status;
    ctx = ctx_;
    ctx_ = saved;
    kernel::Thread* self = kernel::CurrentThread();
    // The queue is read under the thread's mutex. It is copied for the checks and then cleared, so
    // the entry with its made-up routine address is not left for delivery.
    std::lock_guard<std::mutex> lock(self->mutex);
    apcs.assign(self->apcQueue.begin(), self->apcQueue.end());
    self->apcQueue.clear();
    // Set last: the main thread reads apcs and apcStatus once it sees this flag.
    done = true;
  });
  ASSERT_TRUE(thread);
  while (!done) std::this_thread::yield();
  EXPECT_EQ(apcStatus, 0u);
  ASSERT_EQ(apcs.size(), 1u);
  EXPECT_EQ(apcs[0].routine, 0x00401000u);
  EXPECT_EQ(apcs[0].argument1, 0x5678u);
  EXPECT_NE(apcs[0].argument2, 0u);  // the status block
  EXPECT_EQ(apcs[0].argument3, 0u);
  EXPECT_FALSE(kernel::TryRemoveCompletionPacket(*port, packet));

  // Binding errors.
  kernel::WriteU32(info, 0x7777);
  // Three separate refusals follow: a handle that does not exist, a handle to an object that is no
  // port, and a record one byte short.
  EXPECT_EQ(Call(ord::NtSetInformationFile, {o.handle, iosb, info, 8, 30}), 0xC0000008u);
  kernel::WriteU32(info, kernel::InsertHandle(kernel::MakeEvent(true, false)));
  EXPECT_EQ(Call(ord::NtSetInformationFile, {o.handle, iosb, info, 8, 30}), 0xC0000024u);
  EXPECT_EQ(Call(ord::NtSetInformationFile, {o.handle, iosb, info, 7, 30}), 0xC000000Du);
  // A zero handle is accepted as removing the binding, so the next read posts no packet.
  kernel::WriteU32(info, 0);  // unbind
  EXPECT_EQ(Call(ord::NtSetInformationFile, {o.handle, iosb, info, 8, 30}), 0u);
  Move(ord::NtReadFile, o.handle, buffer, 4, 0);
  EXPECT_FALSE(kernel::TryRemoveCompletionPacket(*port, packet));
  Close(o.handle);
}

// Eight threads open the same new file with FILE_OPEN_IF at once and each
// writes its own slot: no open may truncate what another thread wrote.
TEST_F(FileTransfer, CreateOrOpenNeverTruncatesAnotherThreadsFile) {
  // Each round uses a new name, so the file does not exist yet when the threads race to create it.
  for (int round = 0; round < 5; ++round) {
    std::string name = std::string(kP1) + "race" + std::to_string(round) + ".bin";
    ASSERT_TRUE(kernel::CommitGuestPages(0x00300000, 0x8000));  // one page per thread
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        uint32_t base = 0x00300000 + uint32_t(t) * 0x1000;
        // Each thread has its own context, since the harness helpers share ctx_ and could not run
        // at once.
        X86Context ctx;
        ctx.esp = base + 0x800;
        // Everything sits in the thread's own page: the stack grows down from 0x800 and the
        // structures lie above it. The name has to fit between 0x940 and 0xA00, which is 192
        // bytes.
        uint32_t handle = base + 0x900, iosb = base + 0x910, oa = base + 0x920, str = base + 0x930;
        uint32_t text = base + 0x940, data = base + 0xA00, offset = base + 0xA40;
        kernel::WriteGuest(text, name.data(), name.size());
        kernel::WriteU16(str, uint16_t(name.size()));
        kernel::WriteU16(str + 2, uint16_t(name.size()));
        kernel::WriteU32(str + 4, text);
        uint32_t words[3] = {0, str, 0};
        kernel::WriteGuest(oa, words, 12);
        // The first word fills the return address slot and the arguments follow in order. The 3
        // near the end is the open-or-create disposition.
        uint32_t args[] = {0x00DEAD00, handle, 0, oa, iosb, 0, 0, 0, 3, 0};
        ctx.esp -= sizeof(args);
        kernel::WriteGuest(ctx.esp, args, sizeof(args));
        guest::CallIndirect(ctx, GuestMemoryBase, guest::KernelThunkAddress(ord::NtCreateFile));
        if (ctx.eax != 0) {
          ++failures;
          return;
        }
        kernel::FillGuest(data, uint8_t('a' + t), 16);
        // Slots are 16 bytes, so thread 3 writes bytes 48 to 63 and no two threads overlap.
        kernel::Write<int64_t>(offset, int64_t(t) * 16);
        uint32_t writeArgs[] = {0x00DEAD00, kernel::ReadU32(handle), 0, 0, 0, iosb, data, 16, offset};
        ctx.esp -= sizeof(writeArgs);
        kernel::WriteGuest(ctx.esp, writeArgs, sizeof(writeArgs));
        guest::CallIndirect(ctx, GuestMemoryBase, guest::KernelThunkAddress(ord::NtWriteFile));
        if (ctx.eax != 0) ++failures;
        kernel::CloseHandle(kernel::ReadU32(handle));
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    std::string expected;
    // The file must hold 128 bytes, 16 of each letter in thread order. Had a late open truncated
    // it, an earlier slot would read as zeros or be cut off.
    for (int t = 0; t < 8; ++t) expected += std::string(16, char('a' + t));
    EXPECT_EQ(ReadHostFile(E() + "/race" + std::to_string(round) + ".bin"), expected);
  }
}

}  // namespace
}  // namespace kestrel_test
