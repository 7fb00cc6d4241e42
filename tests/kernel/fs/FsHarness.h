/*
 * Runs file-system exports as guest code would: names, records and buffers are built in a scratch
 * region of guest memory, Call pushes the arguments on the guest stack, and the results are copied
 * back into small host structs. SetUp commits that region, builds the sample game folder and
 * mounts it before a test runs. The scratch cursor, the guest context and the folders are shared
 * by the calls of one test. The current disc image belongs to the kernel and would outlast the
 * fixture, so both SetUp and TearDown clear it.
 */
#pragma once
// A guest harness for the file-system exports: a fresh guest space, a game
// folder and a hard-disk folder mounted as the title would see them, guest
// records (strings, OBJECT_ATTRIBUTES, status blocks) built in guest memory,
// and export calls made by ordinal through the kernel thunk with the stdcall
// stack checked.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "kernel/Dispatch.h"
#include "kernel/ExportTable.h"
#include "kernel/GuestMemory.h"
#include "kernel/Handles.h"
#include "kernel/fs/DeviceMap.h"
#include "kernel/fs/DiscImage.h"
#include "tests/fixtures/TempDir.h"
#include "tests/fixtures/Xdvdfs.h"
#include "tests/kernel/GuestFixture.h"

namespace kestrel_test {

namespace ord {
constexpr uint32_t IoCreateSymbolicLink = 67, IoDeleteSymbolicLink = 69, IoQueryVolumeInformation = 76;
constexpr uint32_t NtClose = 187, NtCreateFile = 190, NtDeleteFile = 195, NtDeviceIoControlFile = 196;
constexpr uint32_t NtFlushBuffersFile = 198, NtFsControlFile = 200, NtOpenFile = 202;
constexpr uint32_t NtOpenSymbolicLinkObject = 203, NtQueryDirectoryFile = 207, NtQueryFullAttributesFile = 210;
constexpr uint32_t NtQueryInformationFile = 211, NtQuerySymbolicLinkObject = 215;
constexpr uint32_t NtQueryVolumeInformationFile = 218, NtReadFile = 219, NtReadFileScatter = 220;
constexpr uint32_t NtSetInformationFile = 226, NtWriteFile = 236, NtWriteFileGather = 237;
constexpr uint32_t ObReferenceObjectByHandle = 246, ObOpenObjectByName = 243;
}  // namespace ord

// Equals four of Alloc's fill bytes, so a result word that still reads as this was not written by
// the export.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

class FsHarness : public GuestSpaceTest {
 protected:
  static constexpr uint32_t kScratch = 0x00200000;
  static constexpr uint32_t kScratchSize = 0x00100000;

  // Alloc writes to the scratch pages at once, so they are committed before any helper runs.
  // Dropping an image left current makes \Device\CdRom0 serve the game folder again.
  void SetUp() override {
    GuestSpaceTest::SetUp();
    ASSERT_TRUE(kernel::CommitGuestPages(kScratch, kScratchSize));
    next_ = kScratch;
    ctx_ = MakeContext();
    kernel::SetCurrentDiscImage(nullptr);
    ASSERT_TRUE(fixtures::BuildFolder(Game(), fixtures::SampleGame()));
    kernel::MountDrives(Game(), Hdd());
  }
  void TearDown() override { kernel::SetCurrentDiscImage(nullptr); }

  std::string Game() const { return dir_ / "game"; }
  std::string Hdd() const { return dir_ / "hdd"; }
  std::string E() const { return dir_ / "hdd/E"; }

  // Makes the sample game's image current (\Device\CdRom0 then reads it).
  void UseDiscImage(bool dualLayer = false) {
    ASSERT_TRUE(fixtures::BuildImage(dir_ / "game.iso", fixtures::SampleGame(), dualLayer));
    auto image = std::make_unique<kernel::DiscImage>();
    std::string error;
    ASSERT_TRUE(image->Open(dir_ / "game.iso", error)) << error;
    kernel::SetCurrentDiscImage(std::move(image));
  }

  // Guest scratch memory, 16-byte aligned, filled with 0xA5.
  uint32_t Alloc(uint32_t size) {
    // Sizes round up to 16, so Alloc(20) moves the cursor by 32 but fills only 20 bytes. Nothing
    // is freed within a test, and Alloc(0) returns the address that the next call returns too.
    uint32_t address = next_;
    next_ += (size + 15) & ~15u;
    EXPECT_LE(next_, kScratch + kScratchSize);
    kernel::FillGuest(address, 0xA5, size);
    return address;
  }
  // The extra byte keeps the 0xA5 fill, so the text has no terminating NUL and an export that
  // ignores the counted length reads a stray byte.
  uint32_t Bytes(const std::string& bytes) {
    uint32_t address = Alloc(uint32_t(bytes.size()) + 1);
    kernel::WriteGuest(address, bytes.data(), bytes.size());
    return address;
  }
  // ANSI_STRING {Length, MaximumLength, Buffer}.
  uint32_t Ansi(const std::string& text, uint16_t maximum = 0) {
    // A maximum of 0 stands for the text's own length, so this helper cannot build a MaximumLength
    // of zero.
    uint32_t buffer = Bytes(text);
    uint32_t header = Alloc(8);
    kernel::WriteU16(header, uint16_t(text.size()));
    kernel::WriteU16(header + 2, maximum ? maximum : uint16_t(text.size()));
    kernel::WriteU32(header + 4, buffer);
    return header;
  }
  // OBJECT_ATTRIBUTES {RootDirectory, ObjectName, Attributes}.
  uint32_t Attributes(const std::string& name, uint32_t root = 0) {
    uint32_t oa = Alloc(12);
    kernel::WriteU32(oa, root);
    kernel::WriteU32(oa + 4, Ansi(name));
    kernel::WriteU32(oa + 8, 0x40);
    return oa;
  }
  uint32_t U32At(uint32_t address) { return kernel::ReadU32(address); }
  std::string GuestBytes(uint32_t address, uint32_t size) {
    std::string out(size, '\0');
    kernel::ReadGuest(address, out.data(), size);
    return out;
  }

  // Calls an export by ordinal through its thunk, checks that it removed the
  // return address and its arguments, and returns eax.
  uint32_t Call(uint32_t ordinal, std::initializer_list<uint32_t> arguments) {
    std::vector<uint32_t> words(arguments);
    // Pushing from the last argument back leaves the first one just above the return address, as
    // stdcall expects. With three arguments the export must then raise esp by 4 + 12 = 16 from the
    // value taken after the return address was pushed.
    for (auto it = words.rbegin(); it != words.rend(); ++it) Push(ctx_, *it);
    Push(ctx_, 0x00DEAD00);
    uint32_t before = ctx_.esp;
    guest::CallIndirect(ctx_, GuestMemoryBase, guest::KernelThunkAddress(ordinal));
    EXPECT_EQ(ctx_.esp, before + 4 + 4 * uint32_t(words.size())) << "export " << ordinal;
    return ctx_.eax;
  }

  struct Opened {
    uint32_t status = 0;
    uint32_t handle = 0;
    uint32_t ioStatus = kUntouched;
    uint32_t information = kUntouched;
  };
  Opened Create(const std::string& name, uint32_t disposition, uint32_t options = 0, uint32_t root = 0) {
    uint32_t handle = Alloc(4), iosb = Alloc(8);
    Opened o;
    o.status = Call(ord::NtCreateFile, {handle, 0xC0100000, Attributes(name, root), iosb, 0, 0x80, 7, disposition, options});
    o.handle = U32At(handle);
    o.ioStatus = U32At(iosb);
    o.information = U32At(iosb + 4);
    return o;
  }
  // NtOpenFile takes six words where NtCreateFile takes nine: it has no allocation size, file
  // attributes or disposition.
  Opened Open(const std::string& name, uint32_t options = 0, uint32_t root = 0) {
    uint32_t handle = Alloc(4), iosb = Alloc(8);
    Opened o;
    o.status = Call(ord::NtOpenFile, {handle, 0xC0100000, Attributes(name, root), iosb, 7, options});
    o.handle = U32At(handle);
    o.ioStatus = U32At(iosb);
    o.information = U32At(iosb + 4);
    return o;
  }
  uint32_t Close(uint32_t handle) { return Call(ord::NtClose, {handle}); }

  // Move fills both status words from guest memory, so after a call that left the block alone they
  // read kUntouched, not the 0 given here.
  struct Transfer {
    uint32_t status = 0;
    uint32_t ioStatus = 0;
    uint32_t information = 0;
  };
  // Reads or writes at buffer; offset < -1 means "no ByteOffset".
  Transfer Move(uint32_t ordinal, uint32_t handle, uint32_t buffer, uint32_t length, int64_t offset = -2,
                uint32_t event = 0, uint32_t apc = 0, uint32_t apcContext = 0) {
    // An offset of -1 is still written as a real 64-bit ByteOffset; only -2 and below leave the
    // pointer null.
    uint32_t iosb = Alloc(8), byteOffset = 0;
    if (offset >= -1) {
      byteOffset = Alloc(8);
      kernel::Write<int64_t>(byteOffset, offset);
    }
    Transfer t;
    t.status = Call(ordinal, {handle, event, apc, apcContext, iosb, buffer, length, byteOffset});
    t.ioStatus = U32At(iosb);
    t.information = U32At(iosb + 4);
    return t;
  }
  // A non-zero status gives an empty string, and so does a successful read of no bytes; pass
  // status to tell them apart.
  std::string Read(uint32_t handle, uint32_t length, int64_t offset = -2, uint32_t* status = nullptr) {
    uint32_t buffer = Alloc(length);
    Transfer t = Move(ord::NtReadFile, handle, buffer, length, offset);
    if (status) *status = t.status;
    return t.status == 0 ? GuestBytes(buffer, t.information) : std::string();
  }
  uint32_t Write(uint32_t handle, const std::string& bytes, int64_t offset = -2) {
    return Move(ord::NtWriteFile, handle, Bytes(bytes), uint32_t(bytes.size()), offset).status;
  }

  X86Context ctx_;
  uint32_t next_ = kScratch;
  fixtures::TempDir dir_{"fs"};
};

}  // namespace kestrel_test
