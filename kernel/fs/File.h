#pragma once
// Kernel objects of the file system, shared by the files of kernel/fs only:
// kernel::File (type 5) behind every file and directory handle, and
// kernel::Link (type 6) behind a symbolic-link handle. The rest of the kernel
// sees them as kernel::Object.
//
// A File refers either to a host file or folder below a device folder (opened
// through a descriptor; transfers use positioned reads and writes), or to an
// entry of the current disc image. Every operation on a File takes its lock;
// lock order: the file's lock, then the file-system mutex, the handle table
// and the dispatcher.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/services/Log.h"
#include "kernel/Object.h"
#include "kernel/fs/DeviceMap.h"
#include "kernel/fs/DiscImage.h"

namespace kernel {

// NTSTATUS values of the file system.
namespace fsstatus {
constexpr uint32_t Success = 0;
constexpr uint32_t NoMoreFiles = 0x80000006;
constexpr uint32_t InvalidInfoClass = 0xC0000003;
constexpr uint32_t AccessViolation = 0xC0000005;
constexpr uint32_t InvalidHandle = 0xC0000008;
constexpr uint32_t InvalidParameter = 0xC000000D;
constexpr uint32_t NoSuchFile = 0xC000000F;
constexpr uint32_t EndOfFile = 0xC0000011;
constexpr uint32_t AccessDenied = 0xC0000022;
constexpr uint32_t BufferTooSmall = 0xC0000023;
constexpr uint32_t TypeMismatch = 0xC0000024;
constexpr uint32_t NameInvalid = 0xC0000033;
constexpr uint32_t NameNotFound = 0xC0000034;
constexpr uint32_t NameCollision = 0xC0000035;
constexpr uint32_t PathNotFound = 0xC000003A;
constexpr uint32_t DiskFull = 0xC000007F;
constexpr uint32_t FileIsADirectory = 0xC00000BA;
constexpr uint32_t NameTooLong = 0xC0000106;
}  // namespace fsstatus

struct HostListingEntry {
  std::string name;      // host (UTF-8) name
  std::string relative;  // below the device folder
};

struct File : Object {
  File() : Object(ObjectType::File) {}
  ~File() override;

  // Host side (empty hostPath for disc entries).
  std::string hostPath;  // device folder + relative, for messages
  std::string hostRoot;  // the device folder
  std::string relative;  // below hostRoot; empty for the device folder itself
  std::string deviceKey;
  bool strict = false;    // a hard-disk partition: nothing resolves outside it
  bool readOnly = false;  // the game disc: nothing is created, written or removed
  int fd = -1;            // the open host file; -1 for folders and disc entries
  bool writable = false;  // fd was opened for writing

  std::string guestPath;  // the full normalised guest name
  const DiscNode* discNode = nullptr;
  bool isDirectory = false;
  int64_t currentOffset = 0;

  std::vector<HostListingEntry> hostListing;
  std::vector<const DiscNode*> discListing;
  uint64_t listingCursor = 0;
  bool listingBuilt = false;

  bool deleteOnClose = false;
  ObjectPtr completionPort;
  uint32_t completionKey = 0;

  std::mutex lock;

  bool OnDisc() const { return discNode != nullptr; }
  // Fills the host fields from a translation.
  void SetHost(const PathResolution& resolution);
};

using FilePtr = std::shared_ptr<File>;

struct Link : Object {
  Link() : Object(ObjectType::Link) {}
  ~Link() override;
  std::string target;
};

FilePtr MakeFile();

// The File of a handle, or empty for an unknown handle or another kind.
FilePtr LookupFile(uint32_t handle);

// Translates a guest name relative to a root handle: a root that is a File
// contributes its full guest path; any other handle is ignored.
PathResolution ResolveGuestPath(const std::string& name, uint32_t rootHandle);

// The event and APC half of completion: sets Event when it names an object,
// and queues the user APC {ApcRoutine, ApcContext, IoStatusBlock, 0} on the
// calling kernel thread (dropped on a plain host thread).
void SignalIoCompletion(uint32_t event, uint32_t apcRoutine, uint32_t apcContext, uint32_t ioStatusBlock);

// Writes {status, information} when ioStatusBlock is not 0.
void WriteIoStatus(uint32_t ioStatusBlock, uint32_t status, uint32_t information);

// Checks that a status block address is 0 or 8 writable bytes.
bool IoStatusWritable(uint32_t ioStatusBlock);

// The times, sizes and attributes the information classes report.
struct EntryFacts {
  uint64_t time = 0;  // all four times
  uint64_t size = 0;
  uint64_t allocation = 0;
  uint32_t attributes = 0x80;
};
EntryFacts DiscFacts(const DiscNode& node);
EntryFacts HostFacts(int rootFd, const std::string& relative, bool strict);
EntryFacts FileFacts(const File& file);  // caller holds the file's lock

// Writes the first 52 bytes of a FILE_NETWORK_OPEN_INFORMATION (times,
// allocation, size, attributes); false when the address is bad.
bool FillNetworkOpenInformation(uint32_t address, const EntryFacts& facts);

// Capped debug lines: logs the first `cap` calls of one call site.
#define KESTREL_FS_LOG_CAPPED(cap, ...)                                  \
  do {                                                                   \
    static std::atomic<int> kestrelFsLogCount{0};                        \
    if (kestrelFsLogCount.fetch_add(1, std::memory_order_relaxed) < (cap)) \
      app::LogPrint(__VA_ARGS__);                                        \
  } while (0)

}  // namespace kernel
